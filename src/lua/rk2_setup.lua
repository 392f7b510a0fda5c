local h2 = 0.5 * h
