EVAL a y
t$ = y$ + h2 * a$
EVAL b t
t$ = y$ + h * (-a$ + 2.0 * b$)
EVAL c t
s$ = (a$ + 4.0 * b$ + c$) / 6.0
r$ = y$ + h * s$
e$ = h * (b$ - s$)
