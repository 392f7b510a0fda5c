local hc = 1 / 18 * h
