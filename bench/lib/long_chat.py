#!/usr/bin/env python3
"""A phone chat app's long conversation through the gateway: each turn adds a user message of
about MSG_TOKENS of the stand-in's tokens and sends the whole history again, then keeps the
assistant's reply in it. One line per turn, then a summary over the turns after the first cut.

usage: long_chat.py GATEWAY_PORT LINK_KEY REQUEST_LOG CONTEXT TURNS MSG_TOKENS [stream]
LINK_KEY is the gateway's key (the first segment of every path). REQUEST_LOG is the stand-in's request log: it tells how many requests each turn took upstream
and how many messages the server was sent."""
import http.client
import json
import random
import re
import statistics
import sys
import time

port, key, log_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
context, turns, msg_tokens = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
stream = len(sys.argv) > 7 and sys.argv[7] == "stream"

# The stand-in's tokens: runs of letters and digits, and every other visible character.
TOKEN = re.compile(r"[A-Za-z0-9\x80-\uffff]+|[^\sA-Za-z0-9\x80-\uffff]")
WORDS = ("the model a gateway phone message context cache prompt token reply conversation long "
         "server fast slow cut half mark memory digest budget turn history client evaluates "
         "keeps drops newest oldest system user assistant answer question river mountain "
         "garden kitchen window morning evening travel weather music story friend").split()


def message(rng, turn):
    words, count = [f"Turn {turn}:"], 3
    while count < msg_tokens:
        sentence = " ".join(rng.choice(WORDS) for _ in range(rng.randint(8, 16)))
        if rng.random() < 0.5:
            sentence += ","
        words.append(sentence.capitalize() + ".")
        count = len(TOKEN.findall(" ".join(words)))
    return " ".join(words)


def log_lines():
    with open(log_path, "rb") as f:
        return f.read().splitlines()


def post(body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.request("POST", f"/{key}/v1/chat/completions", body=json.dumps(body).encode(),
                 headers={"Content-Type": "application/json"})
    res = conn.getresponse()
    data = res.read()
    conn.close()
    return res.status, data


def reply_of(status, data):
    """The assistant's text and the timings of a reply (streamed: from its events)."""
    if status != 200:
        return None, {}
    if not stream:
        doc = json.loads(data)
        return doc["choices"][0]["message"]["content"], doc.get("timings", {})
    text, timings = "", {}
    for line in data.decode().split("\n"):
        if not line.startswith("data: ") or line == "data: [DONE]":
            continue
        event = json.loads(line[6:])
        text += event["choices"][0]["delta"].get("content", "")
        timings = event.get("timings", timings)
    return text, timings


rng = random.Random(21)
system = {"role": "system", "content": "You are a helpful assistant on the user's own computer. Answer briefly."}
history, rows = [], []
for turn in range(1, turns + 1):
    history.append({"role": "user", "content": message(rng, turn)})
    body = {"model": "gemma", "max_tokens": 256, "messages": [system] + history}
    if stream:
        body["stream"] = True
    before = len(log_lines())
    started = time.monotonic()
    status, data = post(body)
    ms = (time.monotonic() - started) * 1000
    lines = log_lines()
    upstream = len(lines) - before
    sent = len(json.loads(json.loads(lines[-1])["body"])["messages"]) if upstream else 0
    text, timings = reply_of(status, data)
    if text is not None:
        history.append({"role": "assistant", "content": text})
    rows.append((turn, status, timings.get("prompt_n", -1), timings.get("cache_n", -1), upstream,
                 len(body["messages"]), sent, ms))

print(f"{'turn':>4} {'status':>6} {'prompt_n':>8} {'cache_n':>8} {'upstream':>8} {'messages':>8} {'sent':>5} {'ms':>8}")
for r in rows:
    print(f"{r[0]:>4} {r[1]:>6} {r[2]:>8} {r[3]:>8} {r[4]:>8} {r[5]:>8} {r[6]:>5} {r[7]:>8.1f}")

first_cut = next((r[0] for r in rows if r[6] < r[5]), None)
print()
if first_cut is None:
    print("no turn was cut: the conversation never outgrew the context")
    sys.exit(0)
before = [r for r in rows if r[0] < first_cut]
after = [r for r in rows if r[0] > first_cut]
quarter = context / 4
prompt = [r[2] for r in after]
print(f"first cut at turn {first_cut}; {len(after)} turns after it; context {context}")
print(f"before it: median prompt_n {statistics.median(r[2] for r in before):.0f}, "
      f"median time {statistics.median(r[7] for r in before):.1f} ms")
print(f"after it:  median prompt_n {statistics.median(prompt):.0f} "
      f"({100 * statistics.median(prompt) / context:.1f} % of the context; target <= 5 %)")
print(f"           mean prompt_n {statistics.mean(prompt):.0f}, "
      f"median cache_n {statistics.median(r[3] for r in after):.0f}")
big = sum(1 for p in prompt if p > quarter)
print(f"           turns evaluating more than a quarter of the context: {big} of {len(after)} "
      f"({100 * big / len(after):.1f} %; target <= 12.5 %)")
multi = sum(1 for r in after if r[4] > 1)
print(f"           turns needing more than one upstream request: {multi} of {len(after)} "
      f"({100 * multi / len(after):.1f} %; target <= 12.5 %)")
print(f"           turns answered 200: {sum(1 for r in after if r[1] == 200)} of {len(after)}; "
      f"all turns: {sum(1 for r in rows if r[1] == 200)} of {len(rows)}")
times = [r[7] for r in after]
print(f"           time per turn: median {statistics.median(times):.1f} ms, "
      f"max {max(times):.1f} ms, total {sum(times) / 1000:.1f} s")
print(f"           messages kept (sent of the history): median "
      f"{statistics.median(r[6] for r in after):.0f} of at most {max(r[5] for r in after)}")
