-- wrk script for the load test: each connection sends, in turn, a GET page, a POST form and a page
-- with a Perl region, and every response must be status 200 with one of the expected bodies, which
-- tests/load/run.sh fetched once beforehand (with the same headers as wrk sends) into the files
-- named by QUILLMERE_LOAD_EXPECTED (their paths, separated by ":", in the order of the requests).

-- Made in init, once wrk knows the host for the Host header.
local requests = {}

local threads = {}

-- The pages differ from request to request in two places only: the footer's time of day and the
-- Perl page's REMOTE_PORT. Both are masked before bodies are compared.
local function normalized(body)
  body = string.gsub(body, "at %d%d:%d%d:%d%d UTC", "at HH:MM:SS UTC")
  body = string.gsub(body, "(REMOTE_PORT</code></td><td><code>)%d+", "%1PORT")
  return body
end

function setup(thread)
  table.insert(threads, thread)
end

local expected = {}
local counter = 0
matched = {0, 0, 0}
wrong_status = 0
wrong_body = 0
first_wrong = ""

function init(args)
  requests = {
    wrk.format("GET", "/?home"),
    wrk.format("POST", "/", {["Content-Type"] = "application/x-www-form-urlencoded"},
               "echo=&who=Ada+Lovelace&note=%3Cb%3Ehi%3C%2Fb%3E+%26+more"),
    wrk.format("GET", "/?perl&color=sea+green&note=%3Cb%3Ebold%3C%2Fb%3E"),
  }
  for path in string.gmatch(os.getenv("QUILLMERE_LOAD_EXPECTED"), "[^:]+") do
    local file = assert(io.open(path, "rb"))
    table.insert(expected, normalized(file:read("*a")))
    file:close()
  end
end

function request()
  counter = counter + 1
  return requests[(counter - 1) % #requests + 1]
end

function response(status, headers, body)
  if status ~= 200 then
    wrong_status = wrong_status + 1
    if first_wrong == "" then first_wrong = "status " .. status .. ": " .. string.sub(body, 1, 300) end
    return
  end
  body = normalized(body)
  for i, page in ipairs(expected) do
    if body == page then
      matched[i] = matched[i] + 1
      return
    end
  end
  wrong_body = wrong_body + 1
  if first_wrong == "" then
    first_wrong = string.sub(body, 1, 2000)
    local file = io.open(os.getenv("QUILLMERE_LOAD_VERDICT") .. ".wrong", "wb")
    if file then
      file:write(body)
      file:close()
    end
  end
end

function done(summary, latency, requests)
  local counts = {0, 0, 0}
  local status, bodies, example = 0, 0, ""
  for _, thread in ipairs(threads) do
    local m = thread:get("matched")
    for i = 1, 3 do counts[i] = counts[i] + m[i] end
    status = status + thread:get("wrong_status")
    bodies = bodies + thread:get("wrong_body")
    local w = thread:get("first_wrong")
    if example == "" and w ~= "" then example = w end
  end
  local e = summary.errors
  io.write(string.format("load: %d requests in %.1f s: %.1f requests/s\n", summary.requests,
                         summary.duration / 1e6, summary.requests / (summary.duration / 1e6)))
  io.write(string.format("load: latency mean %.1f ms, 99th percentile %.1f ms, max %.1f ms\n",
                         latency.mean / 1000, latency:percentile(99) / 1000, latency.max / 1000))
  io.write(string.format("load: bodies checked: %d home, %d POST form, %d Perl page\n",
                         counts[1], counts[2], counts[3]))
  io.write(string.format("load: not 200: %d; wrong body: %d; socket errors: connect %d, read %d, "
                         .. "write %d, timeout %d\n", status, bodies, e.connect, e.read, e.write,
                         e.timeout))
  if example ~= "" then
    io.write("load: first wrong body: " .. string.gsub(example, "\n", "\\n") .. "\n")
  end
  local failed = status + bodies + e.connect + e.read + e.write + e.timeout + e.status
  local file = assert(io.open(os.getenv("QUILLMERE_LOAD_VERDICT"), "w"))
  file:write(failed == 0 and counts[1] > 0 and counts[2] > 0 and counts[3] > 0 and "ok" or "failed")
  file:close()
end
