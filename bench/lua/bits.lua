-- Bit logic over BOOL arrays, as the interpreter's "bits" program.
local n = 64
local A, B, C = {}, {}, {}
for j = 0, 63 do
  A[j] = j & 1
  B[j] = (j >> 1) & 1
  C[j] = 0
end
return function()
  local i = 0
  repeat
    local a, b, c = A[i], B[i], C[i]
    local t1 = a & b
    local t2 = a ~ c
    C[i] = t1 | t2
    i = i + 1
  until i >= n
end
