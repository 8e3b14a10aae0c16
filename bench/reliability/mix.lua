-- Benign browser traffic for the reliability runs: GETs with a query, cookies
-- and a browser User-Agent, and every fourth request a URL-encoded form POST.
-- Every answer must be the backend's page with status 200; anything else
-- (zolt's blocking page, an error page, a cut answer) is counted and the
-- count printed as "Unexpected answers: N" when wrk ends.
-- Arguments after "--": host, GET target, User-Agent, Cookie header, form
-- body, a text that the backend's page holds.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

local get, post, marker
local sent = 0
unexpected = 0

function init(args)
  local host, target, ua, cookie, form = args[1], args[2], args[3], args[4], args[5]
  marker = args[6]
  get = wrk.format("GET", target, { ["Host"] = host, ["User-Agent"] = ua, ["Cookie"] = cookie })
  post = wrk.format("POST", "/signup", {
    ["Host"] = host,
    ["User-Agent"] = ua,
    ["Cookie"] = cookie,
    ["Content-Type"] = "application/x-www-form-urlencoded",
  }, form)
end

function request()
  sent = sent + 1
  if sent % 4 == 0 then
    return post
  end
  return get
end

function response(status, headers, body)
  if status ~= 200 or not body or not string.find(body, marker, 1, true) then
    unexpected = unexpected + 1
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do
    total = total + t:get("unexpected")
  end
  io.write(string.format("Unexpected answers: %d\n", total))
end
