    do local fn, jf = f, Jf
      if type(fn) ~= 'function' or type(jf) ~= 'function' then error(IRREGULAR, 0) end
      @DST@ = chkf(pcall(fn, @ARGS@))
      local @JS@ = chkj(pcall(jf, @ARGS@))
@PRODUCT@    end
