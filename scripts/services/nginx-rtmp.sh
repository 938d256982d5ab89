# RTMP ingest for the streaming tests: nginx with the RTMP module on
# loopback, recording every publish (so tests can probe what arrived), and
# RTMPS through the stream module with TLS signed by a test authority.
#
# nginx_rtmp_instance DIR: starts a private instance in DIR (tests that kill
# their ingest use their own) and prints "PID RTMP_PORT RTMPS_PORT".
# start_nginx_rtmp: the shared instance; exports
#   ZEMLOX_TEST_RTMP_URL   rtmp://127.0.0.1:PORT/live
#   ZEMLOX_TEST_RTMPS_URL  rtmps://127.0.0.1:PORT/live
#   ZEMLOX_TEST_RTMP_REC   folder with one KEY.flv per publish
#   ZEMLOX_TEST_RTMPS_CA   the test authority's certificate (PEM)

_nginx_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

_nginx_make_ca() {
  local d="$1"
  [ -s "$d/server.pem" ] && return 0
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Zemlox Test CA" \
    -keyout "$d/ca.key" -out "$d/ca.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$d/server.key" -out "$d/server.csr" >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$d/ext.cnf"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 30 \
    -extfile "$d/ext.cnf" -out "$d/server.pem" >/dev/null 2>&1
}

nginx_rtmp_instance() {
  local d="$1"
  mkdir -p "$d/rec" "$d/logs"
  _nginx_make_ca "$d"
  local port tport i
  port="$(_nginx_free_port)"
  tport="$(_nginx_free_port)"
  cat >"$d/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
daemon off; master_process off; worker_processes 1;
pid $d/nginx.pid; error_log $d/error.log info;
events { worker_connections 64; }
rtmp { server { listen 127.0.0.1:$port; chunk_size 4096;
  application live { live on; record all; record_path $d/rec; record_unique off; } } }
stream { server { listen 127.0.0.1:$tport ssl; ssl_certificate $d/server.pem;
  ssl_certificate_key $d/server.key; proxy_pass 127.0.0.1:$port; } }
CONF
  nginx -p "$d" -c "$d/nginx.conf" -e "$d/error.log" >"$d/nginx.out" 2>&1 </dev/null &
  local pid=$!
  for i in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && (exec 3<>"/dev/tcp/127.0.0.1/$tport") 2>/dev/null; then
      echo "$pid $port $tport"
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  kill "$pid" 2>/dev/null
  echo "nginx did not start: $(cat "$d/error.log" "$d/nginx.out" 2>/dev/null)" >&2
  return 1
}

start_nginx_rtmp() {
  local d="$ZEMLOX_TEST_TMP/nginx-rtmp"
  local out pid port tport
  out="$(nginx_rtmp_instance "$d")" || return 1
  read -r pid port tport <<<"$out"
  cleanups+=("kill $pid")
  export ZEMLOX_TEST_RTMP_URL="rtmp://127.0.0.1:$port/live"
  export ZEMLOX_TEST_RTMPS_URL="rtmps://127.0.0.1:$tport/live"
  export ZEMLOX_TEST_RTMP_REC="$d/rec"
  export ZEMLOX_TEST_RTMPS_CA="$d/ca.pem"
  echo "[services] RTMP ingest at $ZEMLOX_TEST_RTMP_URL, RTMPS at $ZEMLOX_TEST_RTMPS_URL"
}
