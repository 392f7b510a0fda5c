EVAL k1 y
t$ = y$ + a2h * k1$
EVAL k2 t
t$ = y$ + h * (b31 * k1$ + b32 * k2$)
EVAL k3 t
t$ = y$ + h * (b41 * k1$ + b42 * k2$ + b43 * k3$)
EVAL k4 t
t$ = y$ + h * (b51 * k1$ + b52 * k2$ + b53 * k3$ + b54 * k4$)
EVAL k5 t
t$ = y$ + h * (b61 * k1$ + b62 * k2$ + b63 * k3$ + b64 * k4$ + b65 * k5$)
EVAL k6 t
r$ = y$ + h * (c1 * k1$ + c3 * k3$ + c4 * k4$ + c5 * k5$ + c6 * k6$)
e$ = h * (d1 * k1$ + d3 * k3$ + d4 * k4$ + d5 * k5$ + d6 * k6$)
