local q = h / 2.0
local q6, q3, q2 = q / 6.0, q / 3.0, 0.5 * q
