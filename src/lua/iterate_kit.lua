local ffi = require('ffi')
local dump, load, assert = string.dump, loadstring, assert
return { ffi = ffi,
  build = function(src)
    local chunk = assert(load(src, '=\1'))
    return assert(load(dump(chunk, true), '=\1'))
  end }
