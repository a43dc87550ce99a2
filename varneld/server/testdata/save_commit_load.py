# Writers and readers of one project through the service at once, for a
# given number of seconds: each writer saves a small Sketch document of its
# own (a layer name carrying a mark of its round, of varying length) under a
# file id of its own and commits it; each reader asks whether the project has
# changes. Every answer is printed as one tab-separated line:
#   save|commit|status <file id> <mark> <status code> <details> <commit sha or has-changes>
# Usage: save_commit_load.py <proto stubs dir> <port> <store> <project> <seconds> <writers> <readers> <work dir>
#        <corpus Sketch document>
import json
import os
import sys
import threading
import time
import uuid
import zipfile

sys.path.insert(0, sys.argv[1])
import grpc  # noqa: E402
import common_pb2  # noqa: E402
import files_service_pb2 as files_pb  # noqa: E402
import files_service_pb2_grpc as files_grpc  # noqa: E402
import projects_service_pb2 as projects_pb  # noqa: E402
import projects_service_pb2_grpc as projects_grpc  # noqa: E402
import varnel_pb2  # noqa: E402

port, store, project = sys.argv[2], sys.argv[3], sys.argv[4]
seconds, writers, readers = float(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
work, source = sys.argv[8], sys.argv[9]

# One layer of the corpus document's page, named "plotly", keeps the
# document small; its name carries the mark.
entries = []
with zipfile.ZipFile(source) as src:
    for info in src.infolist():
        data = src.read(info.filename)
        if info.filename.startswith('pages/'):
            page = json.loads(data)
            page['layers'] = [page['layers'][1]]
            page['layers'][0]['name'] = 'plotly'
            data = json.dumps(page, separators=(',', ':')).encode()
        entries.append((info.filename, info.date_time, info.compress_type, data))


def write_document(path, mark):
    with zipfile.ZipFile(path + '.part', 'w') as out:
        for name, date_time, compress_type, data in entries:
            if name.startswith('pages/'):
                data = data.replace(b'"name":"plotly"', b'"name":"plotly-' + mark.encode() + b'"')
            out.writestr(zipfile.ZipInfo(name, date_time), data, compress_type=compress_type)
    os.replace(path + '.part', path)


channel = grpc.insecure_channel('127.0.0.1:' + port)
files = files_grpc.FilesServiceStub(channel)
projects = projects_grpc.ProjectsServiceStub(channel)
config = common_pb2.Config(store_path=store, user=varnel_pb2.User(id='u1', name='Una', email='una@example.com'))
lock = threading.Lock()
lines = []
stop = time.time() + seconds


def record(*fields):
    text = '\t'.join(str(f).replace('\t', ' ').replace('\n', ' ') for f in fields)
    with lock:
        lines.append(text)


def call(method, request):
    try:
        last = None
        for message in method(request, timeout=120):
            last = message
        return 'OK', '', last
    except grpc.RpcError as e:
        return e.code().name, e.details(), None


def writer(i):
    file_id = str(uuid.uuid4()).upper()
    path = os.path.join(work, 'w%02d.sketch' % i)
    round_ = 0
    while time.time() < stop:
        mark = 'w%02dr%04d' % (i, round_) + 'x' * (round_ * 7 % 13)
        write_document(path, mark)
        code, details, _ = call(files.Save, files_pb.FilesSaveRequest(
            config=config, project_id=project, branch_id='master', file_path=path, file_id=file_id,
            file_name='w%d' % i))
        record('save', file_id, mark, code, details, '')
        if code == 'OK':
            code, details, last = call(files.Commit, files_pb.FilesCommitRequest(
                config=config, project_id=project, branch_id='master', message=mark, file_ids=[file_id]))
            record('commit', file_id, mark, code, details, last.final_response.commit.sha if last else '')
        round_ += 1


def reader(i):
    while time.time() < stop:
        code, details, last = call(projects.HasChanges,
                                   projects_pb.ProjectsHasChangesRequest(config=config, project_id=project))
        record('status', '', '', code, details, str(last.final_response.has_changes).lower() if last else '')


tasks = [threading.Thread(target=writer, args=(i,)) for i in range(writers)]
tasks += [threading.Thread(target=reader, args=(i,)) for i in range(readers)]
for t in tasks:
    t.start()
for t in tasks:
    t.join()
print('\n'.join(lines))
