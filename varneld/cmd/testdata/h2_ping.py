# A gRPC Ping over plain HTTP/2 from a client that sends its request only
# after the server's SETTINGS arrived, as some gRPC clients do. Prints the
# number of SETTINGS frames it got and "pong" when the call succeeded.
import socket
import sys

import h2.config
import h2.connection
import h2.events

port = int(sys.argv[1])
sock = socket.create_connection(("127.0.0.1", port), timeout=60)
conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
conn.initiate_connection()
sock.sendall(conn.data_to_send())

settings = 0
while settings == 0:
    data = sock.recv(65535)
    if not data:
        sys.exit("closed before the server's settings")
    for event in conn.receive_data(data):
        if isinstance(event, h2.events.RemoteSettingsChanged):
            settings += 1
    sock.sendall(conn.data_to_send())

conn.send_headers(1, [(":method", "POST"), (":scheme", "http"), (":path", "/varneld.MetaService/Ping"),
                      (":authority", "127.0.0.1:%d" % port), ("content-type", "application/grpc"),
                      ("te", "trailers")])
conn.send_data(1, b"\x00\x00\x00\x00\x00", end_stream=True)
sock.sendall(conn.data_to_send())

body = b""
status = None
ended = False
while not ended:
    data = sock.recv(65535)
    if not data:
        break
    for event in conn.receive_data(data):
        if isinstance(event, h2.events.RemoteSettingsChanged):
            settings += 1
        elif isinstance(event, h2.events.DataReceived):
            body += event.data
            conn.acknowledge_received_data(len(event.data), event.stream_id)
        elif isinstance(event, h2.events.TrailersReceived):
            status = dict(event.headers).get(b"grpc-status")
        elif isinstance(event, h2.events.StreamEnded):
            ended = True
        elif isinstance(event, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
            sys.exit("call ended: %r" % event)
    sock.sendall(conn.data_to_send())

if status != b"0" or body != b"\x00\x00\x00\x00\x02\x08\x01":
    sys.exit("bad answer: status %r body %r" % (status, body))
print(settings)
print("pong")
