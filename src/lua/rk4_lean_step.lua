EVAL a y
w$ = y$ + q6 * a$; t$ = y$ + q2 * a$
EVAL k t
w$ = w$ + q3 * k$; t$ = y$ + q2 * k$
EVAL k t
w$ = w$ + q3 * k$; t$ = y$ + q * k$
EVAL k t
w$ = w$ + q6 * k$
EVAL a w
r$ = w$ + q6 * a$; t$ = w$ + q2 * a$
EVAL k t
r$ = r$ + q3 * k$; t$ = w$ + q2 * k$
EVAL k t
r$ = r$ + q3 * k$; t$ = w$ + q * k$
EVAL k t
r$ = r$ + q6 * k$
