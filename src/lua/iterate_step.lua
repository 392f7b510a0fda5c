    if ip[0] ~= 0 then ctl.progress = k return 1 end
    local fn = f
    if type(fn) ~= 'function' then ctl.progress = k return 2 end
    ctl.progress = k
    local c@YS@ = count(fn(@ARGS@))
    if c ~= @NVAR@@CHECKS@ then return 3, c@YS@ end
@STORE@    k = k + 1
