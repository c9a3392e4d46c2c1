-- DINT and REAL arithmetic with a compare and a jump per iteration, as the interpreter's
-- "arith" program: the persistent variables are upvalues, the loop's own are locals.
local n, acc, x = 1000, 0, 0.0
return function()
  local i = 0
  repeat
    i = i + 1
    local t = i * 3
    acc = acc + t
    x = x * 0.5
    x = x + 1.0
  until i >= n
  return i
end
