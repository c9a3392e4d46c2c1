-- One block call per iteration, as the interpreter's "calls" program: the block is a
-- function that counts in its instance's data.
local n = 100
local instance = {cnt = 0}
local function counter(inst) inst.cnt = inst.cnt + 1 end
return function()
  local i = 0
  repeat
    counter(instance)
    i = i + 1
  until i >= n
end
