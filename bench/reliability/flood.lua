-- A flood of requests that zolt blocks: every other request carries the same
-- SQL injection in its query, the others an injection with a random column
-- name, as a scanner that varies its payloads sends them. Every answer must
-- be zolt's blocking page; anything else is counted and printed as
-- "Not blocked: N" when wrk ends.
-- Arguments after "--": host, a text that the blocking page holds.
local threads = {}
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("id", counter)
  table.insert(threads, thread)
end

local host, marker, fixed
local sent = 0
notblocked = 0

function init(args)
  host, marker = args[1], args[2]
  math.randomseed(os.time() * 100 + id)
  fixed = wrk.format("GET", "/search?q=1%27%20union%20select%20password%20from%20users--",
    { ["Host"] = host })
end

local letters = "abcdefghijklmnopqrstuvwxyz0123456789"

local function word(n)
  local t = {}
  for i = 1, n do
    local k = math.random(1, #letters)
    t[i] = letters:sub(k, k)
  end
  return table.concat(t)
end

function request()
  sent = sent + 1
  if sent % 2 == 0 then
    return fixed
  end
  return wrk.format("GET", "/search?q=1%27%20union%20select%20" .. word(12) ..
    "%20from%20users--", { ["Host"] = host })
end

function response(status, headers, body)
  if status ~= 200 or not body or not string.find(body, marker, 1, true) then
    notblocked = notblocked + 1
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do
    total = total + t:get("notblocked")
  end
  io.write(string.format("Not blocked: %d\n", total))
end
