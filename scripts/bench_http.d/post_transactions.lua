-- wrk script: POST /transaction with the bodies of BODIES_FILE (one JSON body per line), each
-- thread cycling through them from its own offset; counts the answers by status.
local bodies = {}
local counts = {}
local threads = {}

function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end

function init(args)
  for line in io.lines(os.getenv("BODIES_FILE")) do bodies[#bodies + 1] = line end
  index = (id or 0) * 997
  accepted, refused = 0, 0
end

function request()
  index = index % #bodies + 1
  return wrk.format("POST", "/transaction", {["Content-Type"] = "application/json"}, bodies[index])
end

function response(status, headers, body)
  if status == 200 then accepted = accepted + 1 else refused = refused + 1 end
end

function done(summary, latency, requests)
  local ok, bad = 0, 0
  for _, t in ipairs(threads) do
    ok = ok + t:get("accepted")
    bad = bad + t:get("refused")
  end
  local secs = summary.duration / 1e6
  io.write(string.format("transactions: %.0f req/s, %.0f accepted/s (%d accepted, %d refused), p50 %.2f ms, p99 %.2f ms\n",
    summary.requests / secs, ok / secs, ok, bad, latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
