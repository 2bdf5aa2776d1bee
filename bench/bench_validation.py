"""Validation speed against the usual Python libraries, on the same inputs.

Static validators: 100,000 calls, a mix of e-mail, IP and URL checks with valid
and invalid values; each is timed against its counterpart (email-validator
without the deliverability check, ipaddress.ip_address, ada-url's check_url).
Schema checks: 10,000 documents of 1-10 KB, given as JSON text, against one
schema; jsonschema (a validator built once) and fastjsonschema (compiled once)
parse the text with json.loads first, and json.loads alone takes most of
their time. The one-call jsonschema.validate() is shown too, for reference.
"""
import ipaddress
import json
import random
import sys
import time

import fastjsonschema
import jsonschema
from ada_url import check_url
from email_validator import EmailNotValidError, validate_email

from zorv import validation

M = validation.ZORVValidationModule
PASSES = 3
TARGETS = {"email": 10.0, "ip": 3.0, "url": 2.0, "jsonschema": 20.0, "fastjsonschema": 2.0}


def best(fn):
    times = []
    for _ in range(PASSES):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def static_inputs(rng):
    emails = [f"user{i}.name+tag@mail{i % 7}.example.org" for i in range(60)]
    emails += ["no-at-sign.example.org", "a@b.c", "two@@example.com", "x@" + "d" * 300 + ".com"]
    ips = [f"{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(256)}" for _ in range(60)]
    ips += ["256.1.1.1", "1.2.3", "a.b.c.d", "1.2.3.4.5"]
    urls = [f"https://example{i}.com/path/{i}?q={i}#frag" for i in range(50)]
    urls += ["mailto:someone@example.com", "ftp://files.example.net/a/b", "http://[::1]:8080/x",
             "urn:isbn:0451450523", "not a url", "/relative/path", "http://a:99999", "http://exa mple.com"]
    calls = 100_000
    pick = lambda pool, n: [pool[rng.randrange(len(pool))] for _ in range(n)]
    return pick(emails, calls // 3), pick(ips, calls // 3), pick(urls, calls - 2 * (calls // 3))


def ours_vs_theirs(values, ours, theirs):
    def run_ours():
        for v in values:
            ours(v)

    def run_theirs():
        for v in values:
            theirs(v)

    return best(run_ours), best(run_theirs)


def email_validator(v):
    try:
        validate_email(v, check_deliverability=False)
    except EmailNotValidError:
        pass


def ip_address(v):
    try:
        ipaddress.ip_address(v)
    except ValueError:
        pass


def documents(rng, count):
    docs = []
    for i in range(count):
        target = rng.randint(1000, 10_000)
        doc = {"id": i, "name": f"user{i}", "tags": [f"t{k}" for k in range(rng.randint(1, 10))], "items": []}
        if i % 10 == 0:
            del doc["name"]
        text = json.dumps(doc)
        while len(text) < target:
            doc["items"].append({"sku": f"S{rng.randrange(10**6)}", "qty": rng.randint(1, 99),
                                 "price": round(rng.random() * 100, 2), "note": "x" * rng.randint(0, 60),
                                 "ok": rng.random() < 0.5, "extra": None})
            text = json.dumps(doc)
        docs.append(text)
    return docs


def main():
    rng = random.Random(7)
    emails, ips, urls = static_inputs(rng)
    results = {
        "email": ours_vs_theirs(emails, M.validate_email, email_validator),
        "ip": ours_vs_theirs(ips, M.validate_ip, ip_address),
        "url": ours_vs_theirs(urls, M.validate_url, check_url),
    }

    schema = {"type": "object", "required": ["id", "name", "tags"]}
    docs = documents(rng, 10_000)
    ours = validation.ZORVSchemaValidator(json.dumps(schema))
    draft = jsonschema.Draft7Validator(schema)
    fast = fastjsonschema.compile(schema)

    def run_ours():
        for d in docs:
            ours.validate_json(d)

    def run_jsonschema():
        for d in docs:
            list(draft.iter_errors(json.loads(d)))

    def run_fast():
        for d in docs:
            try:
                fast(json.loads(d))
            except fastjsonschema.JsonSchemaException:
                pass

    def run_jsonschema_validate():
        for d in docs[:1000]:
            try:
                jsonschema.validate(json.loads(d), schema)
            except jsonschema.ValidationError:
                pass

    def run_loads():
        for d in docs:
            json.loads(d)

    t_ours = best(run_ours)
    t_js = best(run_jsonschema)
    t_fast = best(run_fast)
    t_js_validate = best(run_jsonschema_validate) * 10
    t_loads = best(run_loads)
    results["jsonschema"] = (t_ours, t_js)
    results["fastjsonschema"] = (t_ours, t_fast)

    print(f"Python {sys.version.split()[0]}, best of {PASSES} passes; "
          f"{len(emails) + len(ips) + len(urls)} static calls, {len(docs)} documents "
          f"of {sum(map(len, docs)) // len(docs)} bytes on average")
    ok = True
    verdicts = []
    for name, (mine, theirs) in results.items():
        n = len(docs) if name in ("jsonschema", "fastjsonschema") else len({"email": emails, "ip": ips,
                                                                            "url": urls}[name])
        ratio = theirs / mine
        hit = ratio >= TARGETS[name]
        ok = ok and hit
        verdicts.append(f"{name} {ratio:.1f}x (>= {TARGETS[name]:g}x)")
        print(f"{name:15} zorv {mine / n * 1e9:9.0f} ns/call   other {theirs / n * 1e9:9.0f} ns/call   "
              f"ratio {ratio:6.1f} (target >= {TARGETS[name]:g})   {'ok' if hit else 'MISSED'}")
    n = len(docs)
    print(f"{'json.loads':15} {t_loads / n * 1e9:9.0f} ns/call alone;   jsonschema.validate() "
          f"{t_js_validate / n * 1e9:9.0f} ns/call, ratio {t_js_validate / t_ours:6.1f} (for reference)")
    print("target: " + ", ".join(verdicts) + ": " + ("PASS" if ok else "MISS"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
