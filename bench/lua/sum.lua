-- A sum over an indexed DINT array, as the interpreter's "array" program.
local n = 64
local V = {}
for j = 0, 63 do V[j] = j * 7 end
return function()
  local i, s = 0, 0
  repeat
    s = s + V[i]
    i = i + 1
  until i >= n
  return s
end
