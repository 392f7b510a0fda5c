    do local fn = f
      if type(fn) == 'function' then @DST@ = chk(pcall(fn, @ARGS@))
      else @DST@ = chk(pcall(ccall, fn, @ARGS@)) end
    end
