import json
import os
import stat
import threading
import time
from pathlib import Path

import pytest

import zorv
from conftest import ended, fifo_writer, join_all, python_child
from zorv import ZORVFileSystem

CATEGORIES = {
    "get_logs_dir": "logs",
    "get_reports_dir": "reports",
    "get_observability_dir": "observability",
    "get_cache_dir": "cache",
    "get_temp_dir": "tmp",
}


@pytest.fixture
def root(tmp_path):
    return tmp_path / "proj"


@pytest.fixture
def fs(root):
    return ZORVFileSystem(str(root))


def tree(path):
    return sorted(str(p.relative_to(path)) for p in path.rglob("*"))


def test_registered_in_fs_submodule():
    assert zorv.fs.ZORVFileSystem is zorv.ZORVFileSystem
    assert zorv.fs.__all__ == ["ZORVFileSystem"]


def test_roots_and_lazy_category_dirs(root, fs):
    assert fs.get_project_root() == str(root)
    assert not root.exists()
    assert fs.get_app_dir() == str(root / ".zov")
    for method, name in CATEGORIES.items():
        assert getattr(fs, method)() == str(root / ".zov" / name)
    assert tree(root) == [".zov"] + [f".zov/{n}" for n in sorted(CATEGORIES.values())]


def test_new_auto_root_uses_current_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    fs = ZORVFileSystem.new_auto_root_py()
    assert fs.get_project_root() == str(tmp_path)
    assert fs.get_app_dir() == str(tmp_path / ".zov")


@pytest.mark.parametrize(
    "category, path, expected",
    [
        ("bogus", "a/b.txt", ".zov/a/b.txt"),
        ("logs", "x/y/z.log", ".zov/logs/x/y/z.log"),
        ("reports", "a/../b.txt", ".zov/reports/a/../b.txt"),
        ("Logs", "f.txt", ".zov/f.txt"),  # categories are case-sensitive
    ],
)
def test_ensure_category_path(root, fs, category, path, expected):
    got = fs.ensure_category_path(category, path)
    assert got == str(root / expected)
    assert os.path.isdir(os.path.dirname(got))


@pytest.mark.parametrize("path", ["../out.txt", "a/../../out.txt", "..", "/tmp/abs.txt", "x/../../../etc/passwd"])
def test_ensure_category_path_refuses_escaping_paths(tmp_path, root, fs, path):
    with pytest.raises(ValueError, match="^Path leaves its category directory: "):
        fs.ensure_category_path("logs", path)
    assert tree(tmp_path) in ([], ["proj", "proj/.zov", "proj/.zov/logs"])


@pytest.mark.parametrize(
    "category, path, expected",
    [
        ("logs", "x/y/z.log", ".zov/logs/z.log"),
        ("logs", "/etc/passwd", ".zov/logs/passwd"),
        ("cache", "", ".zov/cache/"),
        ("cache", "/", ".zov/cache/"),
        ("cache", "a/..", ".zov/cache/"),
        ("other", "q.txt", ".zov/q.txt"),
    ],
)
def test_normalize_under_category(root, fs, category, path, expected):
    assert fs.normalize_under_category(category, path) == str(root) + "/" + expected


def test_safe_mkdir_and_ensure_parent_dir(tmp_path, root, fs, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert fs.safe_mkdir("d/e/f") == "d/e/f"
    assert (tmp_path / "d/e/f").is_dir()
    assert fs.safe_mkdir("d/e/f") == "d/e/f"  # existing is fine
    assert fs.ensure_parent_dir("") == str(root)
    assert fs.ensure_parent_dir("/") == str(root)
    assert fs.ensure_parent_dir("name.txt") == ""
    assert fs.ensure_parent_dir("p/q/r.txt") == "p/q"
    assert (tmp_path / "p/q").is_dir()
    assert fs.ensure_parent_dir("s/./t.txt") == "s"
    assert fs.ensure_parent_dir("s//u/") == "s"

    (tmp_path / "file").write_text("x")
    with pytest.raises(RuntimeError, match=r"^Failed to create directory: safe_mkdir failed: .* \(os error \d+\)$"):
        fs.safe_mkdir("file/sub")
    with pytest.raises(RuntimeError, match=r"^Failed to ensure parent directory: safe_mkdir failed: "):
        fs.ensure_parent_dir("file/sub/x.txt")


def test_exists(tmp_path, fs):
    (tmp_path / "f").write_text("x")
    os.symlink(tmp_path / "missing", tmp_path / "dangling")
    os.symlink(tmp_path / "f", tmp_path / "link")
    assert fs.exists(str(tmp_path / "f"))
    assert fs.exists(str(tmp_path))
    assert fs.exists(str(tmp_path / "link"))
    assert not fs.exists(str(tmp_path / "dangling"))
    assert not fs.exists(str(tmp_path / "nope"))
    assert not fs.exists("")


def test_read_text(tmp_path, fs):
    (tmp_path / "t.txt").write_text("h\u00e9llo\n")
    assert fs.read_text(str(tmp_path / "t.txt")) == "h\u00e9llo\n"
    (tmp_path / "bad.txt").write_bytes(b"\xff\xfe")
    cases = {
        "nope.txt": "Failed to read text: read_text open failed: No such file or directory (os error 2)",
        "bad.txt": "Failed to read text: read_text read failed: stream did not contain valid UTF-8",
        ".": "Failed to read text: read_text read failed: Is a directory (os error 21)",
    }
    for name, message in cases.items():
        with pytest.raises(RuntimeError) as e:
            fs.read_text(str(tmp_path / name))
        assert str(e.value) == message


@pytest.mark.parametrize("pieces", [[], ["first ", "h\u00e9llo ", "last\n"]], ids=["nothing", "three pieces"])
def test_read_text_of_a_fifo_takes_all_its_writer_sent(tmp_path, fs, pieces):
    # The writer pauses between pieces for longer than a wait's slice: the
    # read waits for each, and ends when the writer closes its end.
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    errors = []

    def write():
        try:
            fd = fifo_writer(fifo, "the reader opening the FIFO")
            try:
                for piece in pieces:
                    os.write(fd, piece.encode())
                    time.sleep(0.08)
            finally:
                os.close(fd)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)
            os.close(os.open(fifo, os.O_RDWR))  # a writer came and went: the read ends

    writer = threading.Thread(target=write)
    writer.start()
    try:
        text = fs.read_text(str(fifo))
    finally:
        join_all([writer])
    assert errors == []
    assert text == "".join(pieces)


def test_write_json_and_read_json(tmp_path, fs):
    target = tmp_path / "out" / "v.json"
    assert fs.write_json(str(target), '{"b": 1, "a": [1.5e-7, 1e16, 2.50, true, null, "x\\u00e9"], "b": 3, "c": {}}') is None
    expected = (
        '{\n  "a": [\n    1.5e-7,\n    1e+16,\n    2.5,\n    true,\n    null,\n    "x\u00e9"\n  ],\n'
        '  "b": 3,\n  "c": {}\n}'
    )
    assert target.read_text() == expected
    target.write_text('{"z":1,"y":{"k":[0.1,10]}}')
    assert fs.read_json(str(target)) == '{\n  "y": {\n    "k": [\n      0.1,\n      10\n    ]\n  },\n  "z": 1\n}'


def test_json_failures(tmp_path, fs):
    with pytest.raises(ValueError, match="^Invalid JSON: .*syntax error"):
        fs.write_json(str(tmp_path / "x.json"), "{not json")
    assert not (tmp_path / "x.json").exists()

    (tmp_path / "bad.json").write_text("{oops")
    with pytest.raises(RuntimeError, match="^Failed to read JSON: json read failed: .*parse error"):
        fs.read_json(str(tmp_path / "bad.json"))
    with pytest.raises(RuntimeError, match="^Failed to read JSON: read_text open failed: No such file"):
        fs.read_json(str(tmp_path / "missing.json"))

    (tmp_path / "taken" / "inner").mkdir(parents=True)
    with pytest.raises(RuntimeError, match="^Failed to write JSON: atomic_write_text rename failed: "):
        fs.write_json(str(tmp_path / "taken"), "[]")
    assert tree(tmp_path) == ["bad.json", "taken", "taken/inner"]


def test_atomic_writes_replace_and_leave_no_temporary(tmp_path, fs):
    target = tmp_path / "a" / "b" / "f.txt"
    fs.atomic_write_text(str(target), "first")
    fs.atomic_write_text(str(target), "second \u00e9")
    assert target.read_text() == "second \u00e9"
    for data in (b"\x00\xff", bytearray(b"\x01\x02"), [0, 128, 255], memoryview(b"mv")):
        fs.atomic_write_bytes(str(target), data)
        assert target.read_bytes() == bytes(data)
    assert os.listdir(target.parent) == ["f.txt"]


def test_atomic_write_failures(tmp_path, fs):
    with pytest.raises(TypeError, match="'data'"):
        fs.atomic_write_bytes(str(tmp_path / "x"), "text")
    with pytest.raises(OverflowError):
        fs.atomic_write_bytes(str(tmp_path / "x"), [1, 256])
    with pytest.raises(RuntimeError, match=r"^Failed to write text: atomic_write_text open tmp failed: .*\(os error \d+\)$"):
        fs.atomic_write_text("/proc/zorv-not-writable", "x")
    (tmp_path / "dir" / "inner").mkdir(parents=True)
    with pytest.raises(RuntimeError, match="^Failed to write bytes: atomic_write_bytes rename failed: "):
        fs.atomic_write_bytes(str(tmp_path / "dir"), b"x")
    (tmp_path / "file").write_text("keep")
    with pytest.raises(RuntimeError, match="^Failed to write text: safe_mkdir failed: "):
        fs.atomic_write_text(str(tmp_path / "file" / "x"), "y")
    assert tree(tmp_path) == ["dir", "dir/inner", "file"]
    assert (tmp_path / "file").read_text() == "keep"


@pytest.mark.skipif(os.geteuid() == 0, reason="root ignores directory permissions")
def test_atomic_write_into_read_only_directory(tmp_path, fs):
    ro = tmp_path / "ro"
    ro.mkdir()
    ro.chmod(0o555)
    try:
        with pytest.raises(RuntimeError, match="^Failed to write text: atomic_write_text open tmp failed: Permission denied"):
            fs.atomic_write_text(str(ro / "f.txt"), "x")
        assert os.listdir(ro) == []
    finally:
        ro.chmod(0o755)


def test_append_text(tmp_path, fs):
    target = tmp_path / "n" / "log.txt"
    fs.append_text(str(target), "a")
    fs.append_text(str(target), "b\n")
    assert target.read_text() == "ab\n"
    with pytest.raises(RuntimeError, match=r"^Failed to append text: append_text open failed: Is a directory \(os error 21\)$"):
        fs.append_text(str(tmp_path), "x")


def test_copy_file(tmp_path, fs):
    src = tmp_path / "src.sh"
    src.write_text("#!/bin/sh\n")
    src.chmod(0o751)
    dst = tmp_path / "deep" / "dst.sh"
    dst.parent.mkdir()
    dst.write_text("old content that is longer")
    fs.copy_file(str(src), str(dst))
    assert dst.read_text() == "#!/bin/sh\n"
    assert stat.S_IMODE(dst.stat().st_mode) == 0o751
    fs.copy_file(str(src), str(tmp_path / "new" / "dir" / "copy"))
    assert (tmp_path / "new/dir/copy").read_text() == "#!/bin/sh\n"
    with pytest.raises(RuntimeError, match=r"^Failed to copy file: copy_file failed: No such file or directory \(os error 2\)$"):
        fs.copy_file(str(tmp_path / "missing"), str(tmp_path / "x"))
    with pytest.raises(RuntimeError, match="^Failed to copy file: copy_file failed: "):
        fs.copy_file(str(src), str(src))
    assert src.read_text() == "#!/bin/sh\n"


COPY = """
import sys, zorv
try:
    zorv.ZORVFileSystem(".").copy_file(sys.argv[1], sys.argv[2])
except RuntimeError as e:
    print(e, file=sys.stderr)
"""


def test_copy_file_refuses_a_fifo_source_without_waiting_for_its_writer(tmp_path):
    os.mkfifo(tmp_path / "pipe")
    with python_child(tmp_path, COPY, str(tmp_path / "pipe"), str(tmp_path / "copy")) as (child, said):
        ended(child, said, "the refusal")
    assert said() == ("Failed to copy file: copy_file failed: "
                      "the source path is neither a regular file nor a symlink to a regular file\n")
    assert not (tmp_path / "copy").exists()


def test_removals(tmp_path, fs):
    assert fs.remove_file(str(tmp_path / "missing")) is None
    assert fs.remove_dir_all(str(tmp_path / "missing")) is None
    (tmp_path / "d" / "e").mkdir(parents=True)
    (tmp_path / "d" / "e" / "f").write_text("x")
    (tmp_path / "g").write_text("x")
    with pytest.raises(RuntimeError, match=r"^Failed to remove file: remove_file failed: Is a directory \(os error 21\)$"):
        fs.remove_file(str(tmp_path / "d"))
    with pytest.raises(RuntimeError, match=r"^Failed to remove directory: remove_dir_all failed: Not a directory \(os error 20\)$"):
        fs.remove_dir_all(str(tmp_path / "g"))
    fs.remove_file(str(tmp_path / "g"))
    fs.remove_dir_all(str(tmp_path / "d"))
    assert tree(tmp_path) == []


def test_argument_types(fs):
    with pytest.raises(TypeError, match="'path'"):
        fs.read_text(1)
    with pytest.raises(TypeError, match="'project_root'"):
        ZORVFileSystem(None)
    with pytest.raises(TypeError, match="'category'"):
        fs.ensure_category_path(b"logs", "x")


def test_paths_with_nul_are_refused(tmp_path, fs):
    # A NUL cuts a C path short: "victim\0.bak" would act on "victim".
    victim = tmp_path / "victim"
    victim.write_text("keep")
    (tmp_path / "d").mkdir()
    nul = str(victim) + "\0.bak"
    calls = [
        lambda: ZORVFileSystem(nul),
        lambda: fs.remove_file(nul),
        lambda: fs.remove_dir_all(str(tmp_path / "d") + "\0x"),
        lambda: fs.read_text(nul),
        lambda: fs.read_json(nul),
        lambda: fs.write_json(nul, "1"),
        lambda: fs.atomic_write_text(nul, "x"),
        lambda: fs.atomic_write_bytes(nul, b"x"),
        lambda: fs.append_text(nul, "x"),
        lambda: fs.copy_file(nul, str(tmp_path / "copy")),
        lambda: fs.copy_file(str(tmp_path / "d"), nul),
        lambda: fs.exists(nul),
        lambda: fs.safe_mkdir(str(tmp_path / "new") + "\0"),
        lambda: fs.ensure_parent_dir(str(tmp_path / "new") + "\0/x"),
        lambda: fs.ensure_category_path("logs", "..\0"),
        lambda: fs.normalize_under_category("logs", nul),
        lambda: zorv.ZORVAppBuilder().with_config(str(tmp_path / "cfg.json") + "\0.yaml"),
        lambda: zorv.ZORVConfigManager().add_file_source(nul),
        lambda: zorv.ZORVLogConfig().set_file_name("app.log\0"),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="^embedded null byte$"):
            call()
    assert victim.read_text() == "keep"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["d", "victim"]


def linked_category(tmp_path, fs, link, target):
    """A directory outside holding "secret", and in the logs category a
    directory "real" and the link under test; gives (outside, logs)."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret").write_text("s")
    logs = Path(fs.get_logs_dir())
    (logs / "real").mkdir()
    os.symlink(target.format(outside=outside, logs=logs), logs / link)
    return outside, logs


@pytest.mark.parametrize(
    "link, target, path, inside",
    [
        ("out", "{outside}", "out/x.txt", False),  # a link to a directory outside
        ("out", "{outside}", "out/new/deeper/x.txt", False),
        ("f", "{outside}/secret", "f", False),  # a link to a file outside
        ("dangling", "{outside}/made.txt", "dangling", False),  # would create its target outside
        ("up", "..", "up/cache/x", False),  # relative, to the data root
        ("loop", "loop", "loop/x", False),
        ("sub", "{logs}/real", "sub/x.txt", True),  # links that stay inside are fine
        ("rel", "real", "rel/y.txt", True),
    ],
)
def test_ensure_category_path_resolves_symlinks(tmp_path, root, fs, link, target, path, inside):
    outside, logs = linked_category(tmp_path, fs, link, target)
    if inside:
        assert fs.ensure_category_path("logs", path) == str(logs / path)
    else:
        with pytest.raises(ValueError, match="^Path leaves its category directory: "):
            fs.ensure_category_path("logs", path)
        assert sorted(p.name for p in outside.iterdir()) == ["secret"]


# Only the final name is used, but a link of that name in the category still
# leads wherever it points: the one check of ensure_category_path applies.
@pytest.mark.parametrize(
    "link, target, path, inside",
    [
        ("lnk", "{outside}", "lnk", False),
        ("lnk", "{outside}", "a/b/lnk", False),
        ("f", "{outside}/secret", "/etc/f", False),
        ("dangling", "{outside}/made.txt", "dangling", False),
        ("up", "..", "up", False),
        ("loop", "loop", "loop", False),
        ("sub", "{logs}/real", "x/sub", True),
        ("lnk", "{outside}", "lnk/other.txt", True),  # other.txt, not through the link
    ],
)
def test_normalize_under_category_resolves_symlinks(tmp_path, root, fs, link, target, path, inside):
    outside, logs = linked_category(tmp_path, fs, link, target)
    if inside:
        assert fs.normalize_under_category("logs", path) == str(logs / Path(path).name)
    else:
        # the bare link name takes both doors to the same place
        for method in (fs.normalize_under_category, fs.ensure_category_path)[:2 if path == link else 1]:
            with pytest.raises(ValueError, match="^Path leaves its category directory: "):
                method("logs", path)
        assert sorted(p.name for p in outside.iterdir()) == ["secret"]
