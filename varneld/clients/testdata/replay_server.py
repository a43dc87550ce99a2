# A stand-in of the background service for the client's tests, made with
# python's grpc from the ten schema files (generated into the working
# folder). Every method answers from script.json, read at each call:
#   {"<method path>" or "*": {"elements": [<response as JSON>, ...],
#                             "end": "ok" | "fail" | "die" | "hold", "message": "...",
#                             "code": "NOT_FOUND", "details": [{"bad_request": {...}} | {"error_info": {...}}]}}
# "fail" ends with the status "code" (FAILED_PRECONDITION by default) and the
# standard error details packed in its trailer. An element {} has no
# alternative set; an element with "progress" is left
# out for methods whose stream has none, and fields that a method's records
# lack are ignored. "hold" waits, after the elements, until the client goes
# away. A stream whose client cancelled it is noted in cancelled/<n>.json;
# every request is written to requests/<n>.json with its method and trace
# metadata.
import importlib, json, os, sys, threading, time
from concurrent import futures

import grpc
from google.protobuf import json_format

# The generated modules lie in the working folder.
sys.path.insert(0, os.getcwd())

FILES = ['meta_service', 'branches_service', 'trace_service', 'commits_service', 'assets_service',
         'projects_service', 'files_service']
lock = threading.Lock()
counters = {}


def write_atomic(folder, value):
    os.makedirs(folder, exist_ok=True)
    with lock:
        n = counters[folder] = counters.get(folder, 0) + 1
    tmp = os.path.join(folder, '%d.tmp' % n)
    with open(tmp, 'w') as f:
        json.dump(value, f, sort_keys=True)
    os.rename(tmp, os.path.join(folder, '%d.json' % n))


def script_for(path):
    with open('script.json') as f:
        script = json.load(f)
    return script.get(path, script.get('*', {}))


def record_of(descriptor):
    module = importlib.import_module(descriptor.file.name[:-len('.proto')] + '_pb2')
    return getattr(module, descriptor.name)


def record_request(path, request, context):
    meta = dict(context.invocation_metadata())
    write_atomic('requests', {'method': path, 'traced': meta.get('uber-trace-id', ''),
                              'request': json_format.MessageToDict(request, preserving_proto_field_name=True)})


def fail(script, context):
    code = getattr(grpc.StatusCode, script.get('code', 'FAILED_PRECONDITION'))
    details = script.get('details', [])
    if details:
        from google.rpc import error_details_pb2, status_pb2
        status = status_pb2.Status(code=code.value[0], message=script.get('message', ''))
        for detail in details:
            ((kind, fields),) = detail.items()
            record = error_details_pb2.BadRequest() if kind == 'bad_request' else error_details_pb2.ErrorInfo()
            json_format.ParseDict(fields, record)
            status.details.add().Pack(record)
        context.set_trailing_metadata((('grpc-status-details-bin', status.SerializeToString()),))
    context.abort(code, script.get('message', ''))


def replay(out, script, context):
    for element in script.get('elements', []):
        if 'progress' in element and 'progress' not in out.DESCRIPTOR.fields_by_name:
            continue
        message = out()
        json_format.ParseDict(element, message, ignore_unknown_fields=True)
        yield message
    end = script.get('end', 'ok')
    if end == 'fail':
        fail(script, context)
    elif end == 'die':
        time.sleep(0.3)
        os._exit(3)
    elif end == 'hold':
        for _ in range(6000):
            if not context.is_active():
                return
            time.sleep(0.05)


def handler(service, method):
    out = record_of(method.output_type)
    path = '/varneld.%s/%s' % (service.name, method.name)
    if method.server_streaming:
        def call(self, request, context):
            record_request(path, request, context)
            try:
                yield from replay(out, script_for(path), context)
            finally:
                # Also when grpc closes the generator at a yield after the
                # client went away.
                if not context.is_active():
                    write_atomic('cancelled', {'method': path})
    else:
        def call(self, request, context):
            record_request(path, request, context)
            script = script_for(path)
            if script.get('end') == 'fail':
                fail(script, context)
            answer = out()
            if method.name == 'Ping':
                answer.pong = True
            elif script.get('elements'):
                json_format.ParseDict(script['elements'][-1].get('final_response', {}), answer)
            return answer
    return call


server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
for name in FILES:
    messages = importlib.import_module(name + '_pb2')
    stubs = importlib.import_module(name + '_pb2_grpc')
    for service in messages.DESCRIPTOR.services_by_name.values():
        base = getattr(stubs, service.name + 'Servicer')
        servicer = type(service.name, (base,), {m.name: handler(service, m) for m in service.methods})
        getattr(stubs, 'add_%sServicer_to_server' % service.name)(servicer(), server)
port = server.add_insecure_port('127.0.0.1:0')
server.start()
with open('port.tmp', 'w') as f:
    f.write(str(port))
os.rename('port.tmp', 'port')
server.wait_for_termination(600)
