-- The Lua side of the script API fuzz. The driver puts before this file
-- FUZZ_SEED, FUZZ_CALLS, FUZZ_BATCH, FUZZ_TRACE (log every call), FUZZ_NAMESPACES (the namespace paths of
-- the documentation dump) and FUZZ_API, one entry a documented function or
-- property:
--   { "f", "ns.path", "name", "mask" }   a namespace function
--   { "p", "ns.path", "name", readOnly, "letter" } a namespace property
--   { "m", "Class", "name", "mask" }     a method
--   { "q", "Class", "name", readOnly, "letter" }   a class property
-- (the letter is the mask letter of the property's type; "m" a matrix).
-- Every call gets hostile values for its mask (and now and then values of
-- the wrong kind); objects the calls hand back join a pool the later calls
-- draw their objects from, the latest ones most often, so that what one
-- call makes or destroys the next ones take. Progress and the end go to the log as
-- "script fuzz lua ...".

local state = FUZZ_SEED % 4294967296
if state == 0 then state = 2463534242 end
local function random(n)
  -- xorshift32
  state = state ~ ((state << 13) & 0xFFFFFFFF)
  state = state ~ (state >> 17)
  state = state ~ ((state << 5) & 0xFFFFFFFF)
  return state % n
end
local function pick(list) return list[random(#list) + 1] end

local nan, inf = 0 / 0, math.huge
local numbers = { 0, 1, -1, 2, 7, 90, 124, 255, 256, 65535, 2147483646, 2147483647, 2147483648, -2147483648,
  4294967296, 9007199254740993, math.maxinteger, math.mininteger, 0.5, -0.5, 1e-45, 99999.9, 100000, 100001,
  1e30, -1e30, nan, inf, -inf }
local strings = { "", "a", "OnElementDestroy", "OnProcess", "OnPlayerJoined", "gta", "name", string.rep("x", 4096),
  "a\0b", "%s%n%x", "../../server.xml", "/server.xml", "//ServerLog.log", "\xff\xfe\x80", "\u{1F600}", "fuzz.txt",
  "partner", "Vec3" }

-- Objects the calls handed back (a ring), and other values worth passing.
local pool, poolNext, POOL_SIZE = {}, 1, 32
local function remember(value)
  if type(value) == "userdata" then
    pool[poolNext] = value
    poolNext = poolNext % POOL_SIZE + 1
  elseif type(value) == "table" then
    for i = 1, math.min(#value, 4) do
      if type(value[i]) == "userdata" then
        pool[poolNext] = value[i]
        poolNext = poolNext % POOL_SIZE + 1
      end
    end
  end
end

-- One of the last four objects half the time, else any of the pool.
local function pooled()
  if random(2) == 0 then return pool[(poolNext - 2 - random(4)) % POOL_SIZE + 1] end
  return pool[random(POOL_SIZE) + 1]
end

local calls, failures, depth, callbacks = 0, 0, 0, 0
local CALLBACK_LIMIT = 4 * FUZZ_CALLS
local callRandom

local function hostileFunction()
  local kind = random(4)
  if kind == 0 then return function() end end
  if kind == 1 then return function(...) return ... end end
  if kind == 2 then return function() error("fuzz callback fails") end end
  -- A callback that calls the API in turn, a few levels deep at most.
  return function(...)
    local args = { ... }
    for i = 1, math.min(#args, 4) do remember(args[i]) end
    callbacks = callbacks + 1
    if depth < 3 and callbacks < CALLBACK_LIMIT then callRandom() end
  end
end

local value
local function vector3()
  return Vec3(pick(numbers), pick(numbers), pick(numbers))
end

local cyclic = {}
cyclic.self = cyclic
cyclic[1] = cyclic

-- Values that hold one part in many places: a tower of tables each holding
-- the one below twice (2^30 tables written out), one long string in many
-- slots, a table holding the tower under every key.
local tower = { 1 }
for _ = 1, 30 do tower = { tower, tower } end
local long = string.rep("s", 1 << 16)
local longs = {}
for i = 1, 64 do longs[i] = long end
local towers = {}
for i = 1, 16 do towers["t" .. i] = tower end
local shared = { tower, longs, towers }

local function anyValue()
  local kind = random(13)
  if kind == 0 then return nil end
  if kind == 1 then return random(2) == 0 end
  if kind == 2 then return pick(numbers) end
  if kind == 3 then return pick(strings) end
  if kind == 4 then return vector3() end
  if kind == 5 then return Vec2(pick(numbers), pick(numbers)) end
  if kind == 6 then return Matrix4x4() end
  if kind == 7 then return hostileFunction() end
  if kind == 8 then return { pick(numbers), pick(strings), pooled() } end
  if kind == 9 then return cyclic end
  if kind == 10 then return { a = pick(numbers), [pick(strings)] = pick(strings) } end
  if kind == 11 then return pick(shared) end
  return pooled()
end

-- A value for one letter of a mask: mostly of its kind, now and then any value.
value = function(letter)
  if random(8) == 0 then return anyValue() end
  if letter == "i" or letter == "f" then return pick(numbers) end
  if letter == "s" then return pick(strings) end
  if letter == "b" then return random(2) == 0 end
  if letter == "v" then
    local k = random(4)
    if k == 0 then return { pick(numbers), pick(numbers), pick(numbers) } end
    return vector3()
  end
  if letter == "z" then return Vec2(pick(numbers), pick(numbers)) end
  if letter == "m" then
    local m = Matrix4x4()
    m.m11, m.m41 = pick(numbers), pick(numbers)
    return m
  end
  if letter == "c" then return hostileFunction() end
  if letter == "x" then return pooled() end
  return anyValue()
end

-- The arguments for a mask (without 't').
local function arguments(mask)
  local args, n, optional = {}, 0, false
  for letter in mask:gmatch(".") do
    if letter == "|" then
      optional = true
    elseif letter == "*" then
      for _ = 1, random(4) do n = n + 1; args[n] = anyValue() end
    elseif letter ~= "t" then
      if optional and random(3) == 0 then break end
      n = n + 1
      args[n] = value(letter)
    end
  end
  -- Too few or too many now and then.
  local r = random(16)
  if r == 0 and n > 0 then n = n - 1 elseif r == 1 then n = n + 1; args[n] = anyValue() end
  return args, n
end

local function resolve(path)
  local t = _ENV
  if path == "global" then return t end
  for part in path:gmatch("[^.]+") do
    if part ~= "global" then
      t = t[part]
      if t == nil then return nil end
    end
  end
  return t
end

local classes = {}
local function findClass(name)
  if classes[name] ~= nil then return classes[name] or nil end
  for _, path in ipairs(FUZZ_NAMESPACES) do
    local ok, ns = pcall(resolve, path)
    if ok and ns then
      local found = rawget(ns, name)
      if found == nil then
        local okIndex, indexed = pcall(function() return ns[name] end)
        if okIndex then found = indexed end
      end
      if type(found) == "table" then
        classes[name] = found
        return found
      end
    end
  end
  classes[name] = false
  return nil
end

-- Starting, stopping and restarting go to the partner resource only: this
-- resource and the other fuzzing ones keep running.
local partner = findResourceByName("partner")
local RESOURCE_MEMBERS = { start = true, stop = true, restart = true }

-- An object of the class from the pool when there is one, else any.
local function thisFor(className, name)
  if className == "Resource" and RESOURCE_MEMBERS[name] then return partner end
  local class = findClass(className)
  for _ = 1, 8 do
    local candidate = pooled()
    if class and candidate ~= nil and class.is_a then
      local ok, isA = pcall(class.is_a, candidate, class)
      if ok and isA then return candidate end
    end
  end
  return pooled()
end

local function callEntry(entry)
  local kind = entry[1]
  if kind == "f" then
    local ns = resolve(entry[2])
    local args, n = arguments(entry[4])
    return ns[entry[3]](table.unpack(args, 1, n))
  elseif kind == "p" then
    local ns = resolve(entry[2])
    if not entry[4] and random(2) == 0 then
      ns[entry[3]] = value(entry[5])
      return nil
    end
    return ns[entry[3]]
  elseif kind == "m" then
    local class = findClass(entry[2])
    local args, n = arguments(entry[4])
    return class[entry[3]](thisFor(entry[2], entry[3]), table.unpack(args, 1, n))
  else
    local object = thisFor(entry[2], entry[3])
    if not entry[4] and random(2) == 0 then
      object[entry[3]] = value(entry[5])
      return nil
    end
    return object[entry[3]]
  end
end

callRandom = function()
  local entry = FUZZ_API[random(#FUZZ_API) + 1]
  if FUZZ_TRACE then print("script fuzz lua call " .. entry[1] .. " " .. entry[2] .. " " .. entry[3]) end
  depth = depth + 1
  calls = calls + 1
  local ok, result = pcall(callEntry, entry)
  depth = depth - 1
  if ok then remember(result) else failures = failures + 1 end
end

-- A few objects of every kind to begin with.
for _, make in ipairs({
    function() return getConsole() end, function() return thisResource end, function() return partner end,
    function() return gta.createVehicle(90, Vec3(1, 2, 3)) end, function() return gta.createPed(7) end,
    function() return gta.createObject(1) end, function() return gta.createBlip(1, Vec3(0, 0, 0)) end,
    function() return gta.createPickup(1240) end, function() return gta.createSphere(Vec3(0, 0, 0)) end,
    function() return gta.createBuilding(1) end, function() return gta.createVehicle(124) end,
    function() return XmlDocument() end, function() return Vec3(1, 2, 3) end }) do
  local ok, result = pcall(make)
  if ok then remember(result) end
end
for _, client in ipairs(getClients() or {}) do remember(client) end

-- One timer drives every batch: the calls may fill the resource's share of
-- timers, and a chain of new ones would then stop.
local reported = 0
local driver
local function batch()
  for _ = 1, FUZZ_BATCH do
    if calls >= FUZZ_CALLS then break end
    callRandom()
  end
  if calls - reported >= 10000 then
    reported = calls
    print("script fuzz lua " .. calls .. " calls")
  end
  if calls >= FUZZ_CALLS and driver then
    clearInterval(driver)
    driver = nil
    print("script fuzz lua done " .. calls .. " calls " .. failures .. " refused")
  end
end
-- Every batch hands the other fuzzing resources a value of its own, and this
-- one takes theirs: reads it through, and calls the functions it holds.
addEvent("FuzzShare", 2)
addEventHandler("FuzzShare", function(event, from, value)
  remember(value)
  if type(value) == "function" and depth < 3 then pcall(value, anyValue()) end
  if type(value) == "table" then for _, part in pairs(value) do remember(part) end end
end)
addEventHandler("OnPlayerJoined", function(event, client) remember(client) end)
driver = setInterval(function()
  batch()
  if driver then triggerEvent("FuzzShare", nil, "lua", anyValue()) end
end, 0)
