-- wrk script for the soak's read load: GET /schedule and GET /ping in turn, a pause between the
-- requests of each connection (a modest, constant rate), every status counted per thread.
local threads = {}
local delay_ms = tonumber(os.getenv("SOAK_DELAY_MS") or "20")

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  statuses = {}
  turn = 0
end

function request()
  turn = turn + 1
  if turn % 2 == 0 then return wrk.format("GET", "/ping") end
  return wrk.format("GET", "/schedule")
end

function delay()
  return delay_ms
end

function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
end

function done(summary, latency, requests)
  local total = {}
  for _, t in ipairs(threads) do
    for status, n in pairs(t:get("statuses")) do total[status] = (total[status] or 0) + n end
  end
  for status, n in pairs(total) do io.write(string.format("status %d %d\n", status, n)) end
  io.write(string.format("errors connect %d read %d write %d timeout %d\n", summary.errors.connect,
    summary.errors.read, summary.errors.write, summary.errors.timeout))
  io.write(string.format("p99 %.2fms\n", latency:percentile(99) / 1000))
end
