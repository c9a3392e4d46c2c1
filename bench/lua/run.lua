-- Times one benchmark program: the file returns its cycle function; this runs it for about
-- 0.3 s of processor time and prints the nanoseconds per cycle. The batch between two clock
-- readings doubles until one takes a few milliseconds, as the interpreter's side does.
local cycle = assert(loadfile(arg[1]))()
local batch, cycles, t0, t1 = 16, 0, os.clock(), 0
repeat
  for _ = 1, batch do cycle() end
  cycles = cycles + batch
  t1 = os.clock()
  if t1 - t0 < 0.005 then batch = batch * 2 end
until t1 - t0 >= 0.3
print(string.format("%.1f", (t1 - t0) * 1e9 / cycles))
