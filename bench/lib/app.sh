# Shared by the whole-app benchmarks (sourced, not run): the app as a user runs it, with its
# window open under Xvfb, in a temporary home, against loopback stand-ins for the hub, the
# inference server and the tunnel client. Linux only: it reads /proc to measure the app.
#
# The app listens on its fixed ports 8080 and 8081. Run as root, each benchmark first moves into
# a network namespace of its own (loopback only), so it cannot collide with tests or other runs
# on the same machine that use those ports.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bench_bin=$bench_root/build/bench

# Re-runs the calling script in a private network namespace when root; a no-op otherwise.
private_network() {
  if [ "$(id -u)" -eq 0 ] && [ -z "${TOLVAR_BENCH_NETNS:-}" ]; then
    exec env TOLVAR_BENCH_NETNS=1 unshare --net -- bash -c 'ip link set lo up && exec "$@"' bench "$0" "$@"
  fi
}

# Builds the app, the stand-ins and the benchmark programs (preset `bench`) unless BENCH_NO_BUILD.
build_bench() {
  [ -n "${BENCH_NO_BUILD:-}" ] && return 0
  [ -f "$bench_root/frontend/dist/index.html" ] || (cd "$bench_root/frontend" && npm run build >/dev/null)
  cmake --preset bench -S "$bench_root" >/dev/null
  cmake --build "$bench_bin" --target tolvar fake_llama_server fake_cloudflared bench_upstream bench_gateway bench_sse_client \
    -j "${BENCH_JOBS:-2}" >/dev/null
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done
  echo "port $1 never opened" >&2
  return 1
}

# A display of our own: a fresh Xvfb, as the tests use it.
start_display() {
  local n
  for n in $(seq 90 140); do [ -e "/tmp/.X$n-lock" ] || break; done
  Xvfb ":$n" -screen 0 1280x1024x24 -noreset -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=":$n"
  for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "Xvfb did not start" >&2
  return 1
}

# A test CA and a server certificate for 127.0.0.1 and localhost, made now in $1.
make_test_ca() {
  local dir=$1
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tolvar bench CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" -addext basicConstraints=critical,CA:TRUE >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$dir/server.key" -out "$dir/server.csr" >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' > "$dir/ext.cnf"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
    -extfile "$dir/ext.cnf" -out "$dir/server.pem" >/dev/null 2>&1
}

# nginx over HTTPS on port $2 in $1, as the hub, the release service and the publisher's server:
# the version file, the model listing of the one repository and its files from $1/hub/files.
start_hub() {
  local dir=$1 port=$2
  mkdir -p "$dir/hub/files"
  make_test_ca "$dir"
  printf '1\n' > "$dir/hub/tolvar.txt"
  cat > "$dir/nginx.conf" <<CONF
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 256; }
http {
  log_format timed '\$request_method \$uri \$status \$body_bytes_sent \$request_time';
  access_log $dir/access.log timed;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  types { application/json json; text/plain txt; }
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $dir/server.pem;
    ssl_certificate_key $dir/server.key;
    location = /tolvar.txt { root $dir/hub; }
    location = /api/models/unsloth/gemma-3n-E4B-it-GGUF { default_type application/json; alias $dir/hub/listing.json; }
    location /unsloth/gemma-3n-E4B-it-GGUF/resolve/main/ { alias $dir/hub/files/; }
  }
}
CONF
  chmod -R a+rX "$dir"
  local as_nobody=()
  [ "$(id -u)" -eq 0 ] && as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  touch "$dir/access.log" "$dir/error.log"; chmod a+w "$dir/access.log" "$dir/error.log"
  mkdir -p "$dir/body" "$dir/proxy" "$dir/fastcgi" "$dir/uwsgi" "$dir/scgi"; chmod a+rwx "$dir"/{body,proxy,fastcgi,uwsgi,scgi}
  chmod a+w "$dir"
  "${as_nobody[@]}" nginx -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  wait_port "$port"
}

# Lists the model file $2 (bytes: $3, made sparse) in the hub at $1.
hub_model() {
  local dir=$1 name=$2 size=$3
  printf '{"id":"unsloth/gemma-3n-E4B-it-GGUF","siblings":[{"rfilename":"README.md"},{"rfilename":"%s"}]}\n' "$name" \
    > "$dir/hub/listing.json"
  rm -f "$dir/hub/files/"*
  truncate -s "$size" "$dir/hub/files/$name"
  chmod a+r "$dir/hub/listing.json" "$dir/hub/files/$name"
}

# A home for one start of the app: $1. Stand-ins on PATH in $1/bin; the model on disk when $2
# names one.
make_home() {
  local home=$1 model=${2:-}
  mkdir -p "$home/bin"
  ln -sf "$bench_bin/tests/fakes/llama_server/llama-server" "$home/bin/llama-server"
  ln -sf "$bench_bin/tests/fakes/cloudflared/bin/cloudflared" "$home/bin/cloudflared"
  local data="$home/.local/share/Tolvar"
  mkdir -p "$data/models"
  [ -n "$model" ] && printf 'GGUF stand-in model' > "$data/models/$model"
  return 0
}

# Starts the app with its window: home $1, hub base URL $2, CA file $3; standard error to
# $1/stderr.log. Sets app_pid. Extra environment may follow as NAME=VALUE.
start_app() {
  local home=$1 hub=$2 ca=$3
  shift 3
  env HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" PATH="$home/bin:$PATH" \
    TOLVAR_HUB_BASE_URL="$hub" TOLVAR_RELEASES_BASE_URL="$hub" TOLVAR_RELEASES_API_URL="$hub" TOLVAR_VERSION_BASE_URL="$hub" \
    TOLVAR_CA_BUNDLE="$ca" TOLVAR_TUNNEL_DOMAIN=localhost FAKE_CLOUDFLARED_LABEL=bench \
    "$@" "$bench_bin/tolvar" 2>"$home/stderr.log" &
  app_pid=$!
  pids+=($app_pid)
}

# The link's key, read as a phone reads it: the code's image on the app's page (over the DevTools
# port $1, the app started with QTWEBENGINE_REMOTE_DEBUGGING), decoded by zbarimg in $2.
app_link_key() {
  local devtools=$1 dir=$2 link rest
  for _ in $(seq 100); do
    node "$bench_root/bench/lib/page_eval.mjs" "$devtools" \
      "document.querySelector('img.qr-code') ? document.querySelector('img.qr-code').getAttribute('src') : ''" |
      python3 -c 'import sys, json, base64; s = json.loads(sys.stdin.read() or "\"\""); sys.stdout.buffer.write(base64.b64decode(s.split(",", 1)[1]) if "," in s else b"")' \
        >"$dir/code.png"
    [ -s "$dir/code.png" ] && break
    sleep 0.2
  done
  link=$(zbarimg --raw -q "$dir/code.png" 2>/dev/null) || return 0
  rest=${link#*link=https://}
  rest=${rest#*/}
  echo "${rest%%/*}"
}

# Ends the app as a user's quit does (SIGTERM: it stops its children), waiting up to 30 s, then
# everything else this run started, newest first. Whatever of the app's tree is left is killed.
stop_all() {
  local p left
  if [ -n "${app_pid:-}" ] && kill -0 "$app_pid" 2>/dev/null; then
    left=$(app_processes "$app_pid"; pgrep -P "$app_pid" || true)
    kill "$app_pid" 2>/dev/null || true
    for _ in $(seq 300); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
    for p in $left; do kill -9 "$p" 2>/dev/null || true; done
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}

# Waits up to $3 seconds for a line matching $2 in file $1.
wait_line() {
  local file=$1 pattern=$2 limit=${3:-120}
  for _ in $(seq $((limit * 10))); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "never saw \"$pattern\" in $file" >&2
  return 1
}

# The app's own processes: the main process and every descendant except the stand-ins.
app_processes() {
  local root=$1 all=("$1") queue=("$1") p kids
  while ((${#queue[@]})); do
    p=${queue[0]}
    queue=("${queue[@]:1}")
    kids=$(cat /proc/"$p"/task/*/children 2>/dev/null || true)
    for k in $kids; do
      # The stand-ins are not the app (the gateway bench's inference server is bench_upstream).
      case "$(cat /proc/"$k"/comm 2>/dev/null)" in llama-server | cloudflared | bench_upstream) continue ;; esac
      all+=("$k")
      queue+=("$k")
    done
  done
  echo "${all[@]}"
}

# CPU time (user + system, clock ticks) of the processes $@ so far.
cpu_ticks() {
  local sum=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    sum=$((sum + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat")))
  done
  echo "$sum"
}

# Cores used by the app's processes over $2 seconds (the set taken at the start).
cores_over() {
  local root=$1 secs=$2 procs t0 t1 s0 s1
  read -r -a procs <<<"$(app_processes "$root")"
  t0=$(date +%s.%N)
  s0=$(cpu_ticks "${procs[@]}")
  sleep "$secs"
  s1=$(cpu_ticks "${procs[@]}")
  t1=$(date +%s.%N)
  awk -v a="$s0" -v b="$s1" -v t0="$t0" -v t1="$t1" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.3f", (b - a) / hz / (t1 - t0) }'
}

# Proportional set size of the app's processes, MB (10^6 bytes): the total, then per process.
pss_mb() {
  local root=$1 p total=0 kb lines=()
  for p in $(app_processes "$root"); do
    kb=$(awk '$1 == "Pss:" { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    [ -n "$kb" ] || kb=0
    total=$((total + kb))
    lines+=("$(printf '%s(%s) %.1f' "$(tr -d '\n' </proc/"$p"/comm)" "$p" "$(awk -v k="$kb" 'BEGIN{print k*1024/1e6}')")")
  done
  printf '%.1f' "$(awk -v k="$total" 'BEGIN{print k*1024/1e6}')"
  printf '  [%s]\n' "$(IFS=';'; echo "${lines[*]}")"
}

# The app's window: the largest top-level window titled "Tolvar" (Qt names helper windows after
# the application too).
app_window() {
  local id best="" area=0 w h
  for id in $(xdotool search --name '^Tolvar$' 2>/dev/null); do
    read -r w h < <(xwininfo -id "$id" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w, h }')
    if ((w * h > area)); then area=$((w * h)); best=$id; fi
  done
  echo "$best"
}
