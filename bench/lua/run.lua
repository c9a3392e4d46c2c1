-- Times one benchmark program: the file returns its cycle function; this runs it for about
-- 0.3 s of processor time and prints the nanoseconds per cycle.
local cycle = assert(loadfile(arg[1]))()
local cycles, t0, t1 = 0, os.clock(), 0
repeat
  for _ = 1, 100 do cycle() end
  cycles = cycles + 100
  t1 = os.clock()
until t1 - t0 >= 0.3
print(string.format("%.1f", (t1 - t0) * 1e9 / cycles))
