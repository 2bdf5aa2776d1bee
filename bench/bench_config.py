"""Configuration loading and typed reads: zorv against dynaconf, same files, same keys.

Writes a 10,000-key file in JSON, TOML and YAML, times zorv's load of each
(C++ benchmark bench/config_load.cpp, built here when missing: Python has no
load operation) and 100,000 typed reads (C++, and through ZORVConfig from
Python), then dynaconf loading the same files and reading the same keys.

The JSON load as a Python user meets it: ZORVAppBuilder.build() with a
1,000- and a 10,000-key JSON file, less build() with a missing file (the
same work but reading the file), against json.loads of the file's text.

    python3 bench/bench_config.py            (pip install -q dynaconf)
"""

import json
import os
import pathlib
import subprocess
import tempfile

from benchlib import BUILD, best_of, build_target

ROOT = pathlib.Path(__file__).resolve().parent.parent
SECTIONS, KEYS = 100, 100
READS = 100_000


def entries():
    """(section, key, kind, python value, text zorv stores) for every key."""
    for i in range(SECTIONS):
        for j in range(KEYS):
            key = f"key_{j}"
            kind = ("u64", "f64", "bool", "str")[j % 4]
            if kind == "u64":
                v = i * 1000 + j
                yield f"section_{i}", key, kind, v, str(v)
            elif kind == "f64":
                v = i + j / 8
                yield f"section_{i}", key, kind, v, repr(v)
            elif kind == "bool":
                v = (i + j) % 3 == 0
                yield f"section_{i}", key, kind, v, "true" if v else "false"
            else:
                v = f"value-{i}-{j}"
                yield f"section_{i}", key, kind, v, v


def write_files(d: pathlib.Path):
    rows = list(entries())
    doc = {}
    for sec, key, _, v, _ in rows:
        doc.setdefault(sec, {})[key] = v
    (d / "bench.json").write_text(json.dumps(doc, indent=1))

    def toml_value(v):
        if isinstance(v, bool):
            return "true" if v else "false"
        if isinstance(v, str):
            return json.dumps(v)
        return repr(v)

    toml_lines, yaml_lines = [], []
    for sec, items in doc.items():
        toml_lines.append(f"[{sec}]")
        yaml_lines.append(f"{sec}:")
        for key, v in items.items():
            toml_lines.append(f"{key} = {toml_value(v)}")
            yaml_lines.append(f"  {key}: {toml_value(v) if not isinstance(v, str) else v}")
    (d / "bench.toml").write_text("\n".join(toml_lines) + "\n")
    (d / "bench.yaml").write_text("\n".join(yaml_lines) + "\n")
    (d / "keys.txt").write_text("".join(f"{kind} {sec}.{key}\n" for sec, key, kind, _, _ in rows))
    return rows


def cpp_bench(d: pathlib.Path):
    build_target("config_load")
    exe = pathlib.Path(BUILD) / "config_load"
    out = subprocess.run([str(exe), "--benchmark_format=json", "--benchmark_repetitions=5",
                          "--benchmark_report_aggregates_only=true"],
                         env={**os.environ, "ZORV_BENCH_CONFIG_DIR": str(d)},
                         check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            assert b["time_unit"] == "ms"
            times[b["run_name"]] = b["real_time"] / 1000.0  # seconds
    return times


def json_doc(keys):
    """The first `keys` entries as nested sections, as json.dumps writes them."""
    doc = {}
    for sec, key, _, v, _ in list(entries())[:keys]:
        doc.setdefault(sec, {})[key] = v
    return json.dumps(doc, indent=1)


def min_time(rounds, fn):
    """The shortest single call of `fn` over `rounds` calls: noise only adds."""
    return min(best_of(1, fn) for _ in range(rounds))


def json_load_vs_json_loads(zorv, d: pathlib.Path):
    """{keys: (zorv load s, json.loads s)}: the load is build() with the file
    less build() with a missing one."""
    out = {}
    for keys in (1_000, 10_000):
        path = d / f"load_{keys}.json"
        text = json_doc(keys)
        path.write_text(text)

        def build(p):
            b = zorv.ZORVAppBuilder()
            b.with_config(str(p))
            return b.build()

        assert build(path).get_context().config().get("section_0.key_3") == "value-0-3"
        rounds = 200 if keys == 1_000 else 50
        # A difference of two minima taken apart can land near zero on noise:
        # each round times both back to back, and the median round counts.
        diffs = sorted(best_of(3, lambda: build(path)) - best_of(3, lambda: build(d / "missing.json"))
                       for _ in range(rounds))
        theirs = min_time(rounds, lambda: json.loads(text))
        out[keys] = (max(diffs[len(diffs) // 2], 1e-9), theirs)
    return out


def main():
    from dynaconf import Dynaconf

    with tempfile.TemporaryDirectory() as tmp:
        d = pathlib.Path(tmp)
        rows = write_files(d)
        cpp = cpp_bench(d)
        import zorv  # the installed module, as its users import it

        def dyn_settings(path):
            s = Dynaconf(settings_files=[str(path)], envvar_prefix="ZORV", environments=False,
                         load_dotenv=False)
            s.get("section_0")  # forces the lazy load
            return s

        json_loads = json_load_vs_json_loads(zorv, d)
        print("JSON load through build() (with the file less without it) against json.loads of its text")
        print(f"{'keys':>6} {'zorv ms':>10} {'json.loads ms':>14} {'ratio':>8}")
        for keys, (ours, theirs) in json_loads.items():
            print(f"{keys:>6} {ours * 1e3:>10.3f} {theirs * 1e3:>14.3f} {theirs / ours:>7.2f}x")
        print()

        print(f"load of a {SECTIONS * KEYS}-key file (file source + environment)")
        print(f"{'format':<6} {'zorv ms':>10} {'dynaconf ms':>12} {'ratio':>8}")
        load_ratios = {}
        for fmt, name in (("json", "BM_LoadJson"), ("toml", "BM_LoadToml"), ("yaml", "BM_LoadYaml")):
            ours = cpp[name]
            theirs = best_of(3, lambda: dyn_settings(d / f"bench.{fmt}"))
            load_ratios[fmt] = theirs / ours
            print(f"{fmt:<6} {ours * 1e3:>10.2f} {theirs * 1e3:>12.1f} {theirs / ours:>7.0f}x")

        # Typed reads: the same 100,000 (kind, key) pairs, cycling over all keys.
        reads = [(kind, f"{sec}.{key}") for sec, key, kind, _, _ in rows]
        reads = [reads[i % len(reads)] for i in range(READS)]

        cfg = zorv.ZORVConfig()
        for sec, key, _, _, text in rows:
            cfg.set(f"{sec}.{key}", text)
        # ZORVConfig offers get_usize, get_f64 and get to Python.
        py_calls = [(cfg.get_usize if k == "u64" else cfg.get_f64 if k == "f64" else cfg.get, key)
                    for k, key in reads]

        def zorv_py():
            for fn, key in py_calls:
                fn(key)

        s = dyn_settings(d / "bench.json")
        dyn_calls = [(s.as_int if k == "u64" else s.as_float if k == "f64" else s.as_bool if k == "bool"
                      else s.get, key) for k, key in reads]
        assert all(fn(key) is not None for fn, key in dyn_calls[:1000])

        def dyn_reads():
            for fn, key in dyn_calls:
                fn(key)

        t_cpp = cpp["BM_TypedReads100k"]
        t_py = best_of(3, zorv_py)
        t_dyn = best_of(1, dyn_reads)
        print(f"\n{READS} typed reads")
        print(f"zorv C++ Config          {t_cpp * 1e3:>9.2f} ms  ({t_dyn / t_cpp:.0f}x faster than dynaconf)")
        print(f"zorv Python ZORVConfig   {t_py * 1e3:>9.2f} ms  ({t_dyn / t_py:.0f}x faster than dynaconf)")
        print(f"dynaconf                 {t_dyn * 1e3:>9.2f} ms")
        worst = min(load_ratios, key=load_ratios.get)
        dyn_ok = load_ratios[worst] >= 5
        json_ratios = {keys: theirs / ours for keys, (ours, theirs) in json_loads.items()}
        json_ok = all(r >= 2 for r in json_ratios.values())
        print(f"target: load at least 5x faster than dynaconf in every format (zorv's load timed in C++: Python "
              f"has no load operation; worst {worst} {load_ratios[worst]:.1f}x): {'PASS' if dyn_ok else 'MISS'}")
        print("target: JSON load through build() at least 2x faster than json.loads at 1,000 and 10,000 keys ("
              + ", ".join(f"{k}: {r:.2f}x" for k, r in json_ratios.items())
              + f"): {'PASS' if json_ok else 'MISS'}; both targets: {'PASS' if dyn_ok and json_ok else 'MISS'}")


if __name__ == "__main__":
    main()
