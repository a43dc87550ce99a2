#!/usr/bin/env python3
"""Asks a gRPC server on 127.0.0.1:PORT, with python3-grpcio, for its services.

reflection_probe.py PORT

Stubs of the reflection protocol are made from grpc-proto's published schema
in the current folder. Prints the services the server's reflection lists,
comma-separated and sorted, then the name of the schema file that it gives
for varneld.FilesService (or the error it answers), then the status name of a
grpc.health.v1 check ("served" when it answers).
"""
import shutil
import subprocess
import sys

import grpc

shutil.copy("/usr/share/grpc-proto/grpc/reflection/v1alpha/reflection.proto", "reflection.proto")
subprocess.run([sys.executable, "-m", "grpc_tools.protoc", "-I", ".", "--python_out=.", "--grpc_python_out=.",
                "reflection.proto"], check=True)
sys.path.insert(0, ".")
import reflection_pb2  # noqa: E402
import reflection_pb2_grpc  # noqa: E402

ch = grpc.insecure_channel("127.0.0.1:" + sys.argv[1])
stub = reflection_pb2_grpc.ServerReflectionStub(ch)
req = reflection_pb2.ServerReflectionRequest(list_services="")
resp = next(stub.ServerReflectionInfo(iter([req]), timeout=60))
print(",".join(sorted(s.name for s in resp.list_services_response.service)))
req = reflection_pb2.ServerReflectionRequest(file_containing_symbol="varneld.FilesService")
resp = next(stub.ServerReflectionInfo(iter([req]), timeout=60))
if resp.HasField("error_response"):
    print("error", resp.error_response.error_code)
else:
    from google.protobuf import descriptor_pb2  # noqa: E402
    print(descriptor_pb2.FileDescriptorProto.FromString(resp.file_descriptor_response.file_descriptor_proto[0]).name)
health = ch.unary_unary("/grpc.health.v1.Health/Check", request_serializer=lambda b: b,
                        response_deserializer=lambda b: b)
try:
    health(b"", timeout=60)
    print("served")
except grpc.RpcError as e:
    print(e.code().name)
