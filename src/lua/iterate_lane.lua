      do
        local fn = f
        if type(fn) ~= 'function' then return 2 end
        local c@YS@ = count(fn(@ARGS@))
        if c ~= @NVAR@@CHECKS@ then return 3 end
@SET@      end
