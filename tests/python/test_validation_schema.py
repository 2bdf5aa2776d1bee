import pytest

from zorv import validation as V

PASSED = "Validation passed"


def failed(*findings):
    body = ", ".join(f"{f}: {m}" for f, m in findings)
    return f"Validation failed with {len(findings)} error(s): {body}"


def root(message):
    return ("root", message)


MISMATCH = "Expected {}, got {}".format
PATTERN = root("String does not match required pattern")
ENUM = root("Value must be one of the allowed values")

CASES = [
    # schemas that check nothing
    ('[1, 2]', '5', []),
    ('"string"', '5', []),
    ('{"type": "null"}', '5', []),
    ('{"type": "STRING"}', '5', []),
    # type
    ('{"type": "string"}', 'hello', [root("Invalid JSON: parse error at line 1, column 1: syntax error while parsing "
                                          "value - invalid literal; last read: 'h'"),
                                     root(MISMATCH("string", "null"))]),
    ('{"type": "object"}', '5', [root(MISMATCH("object", "5"))]),
    ('{"type": "string"}', '{"b": 1, "a": [1.5e-7, "é\\n"]}', [root(MISMATCH("string", '{"a":[1.5e-7,"é\\n"],"b":1}'))]),
    ('{"type": "integer"}', '3', []),
    ('{"type": "integer"}', '-3', []),
    ('{"type": "integer"}', '3.0', [root(MISMATCH("integer", "3.0"))]),
    ('{"type": "integer"}', '1e3', [root(MISMATCH("integer", "1000.0"))]),
    ('{"type": "integer"}', '9223372036854775808', [root(MISMATCH("integer", "9223372036854775808"))]),
    ('{"type": "number"}', '1e3', []),
    ('{"type": "boolean"}', 'true', []),
    ('{"type": "array"}', '{}', [root(MISMATCH("array", "{}"))]),
    # required
    ('{"required": ["a", "b"]}', '[]', []),
    ('{"required": ["a", "b"]}', '{}', [("a", "Field is required"), ("b", "Field is required")]),
    ('{"required": ["a", 7, "a"]}', '{"b": 1}', [("a", "Field is required"), ("a", "Field is required")]),
    # lengths in code points
    ('{"minLength": 3}', '"ab"', [root("String must be at least 3 characters")]),
    ('{"minLength": 3}', '[1, 2]', []),
    ('{"minLength": 3}', '"äöü"', []),
    ('{"maxLength": 0}', '"a"', [root("String must be at most 0 characters")]),
    ('{"maxLength": 0}', '""', []),
    ('{"maxLength": 1}', '"😀"', []),
    # pattern, in Unicode mode
    ('{"pattern": "b"}', '"abc"', []),
    ('{"pattern": "^b"}', '"abc"', [PATTERN]),
    ('{"pattern": "^\\\\d+$"}', '"١٢٣"', []),
    ('{"pattern": "^\\\\w+$"}', '"naïve"', []),
    ('{"pattern": "^\\\\S+$"}', '"a\u00a0b"', [PATTERN]),
    # enum
    ('{"enum": [1, "a", null]}', '1', []),
    ('{"enum": [1, "a", null]}', '"a"', []),
    ('{"enum": [1, "a", null]}', 'null', []),
    ('{"enum": [1, "a", null]}', '1.0', [ENUM]),
    ('{"enum": [1, "a", null]}', '"A"', [ENUM]),
    ('{"enum": [{"x": [1, 2], "y": 0}]}', '{"y": 0, "x": [1, 2]}', []),
    ('{"enum": []}', 'null', [ENUM]),
    # all checks run, in order
    ('{"type": "string", "minLength": 5, "pattern": "x"}', '"ab"',
     [root("String must be at least 5 characters"), PATTERN]),
    ('{"type": "string", "minLength": 5, "pattern": "x"}', '12', [root(MISMATCH("string", "12"))]),
]


@pytest.mark.parametrize("schema, data, findings", CASES)
def test_schema_checks(schema, data, findings):
    result = V.ZORVSchemaValidator(schema).validate_json(data)
    assert type(result) is V.ZORVValidationResult
    assert str(result) == (failed(*findings) if findings else PASSED)


@pytest.mark.parametrize("schema, start", [
    ("not json", "Invalid JSON schema: "),
    ("", "Invalid JSON schema: "),
    ('{"type": "string"', "Invalid JSON schema: "),
    ("[" * 100_000, "Invalid JSON schema: "),
    ('{"pattern": "("}', "Invalid pattern: "),
    ('{"pattern": "(a)\\\\1"}', "Invalid pattern: "),
    ('{"pattern": "(?=x)"}', "Invalid pattern: "),
    ('{"pattern": "((a{1000}){1000}){1000}"}', "Invalid pattern: "),
])
def test_bad_schemas_are_refused(schema, start):
    with pytest.raises(ValueError) as e:
        V.ZORVSchemaValidator(schema)
    assert str(e.value).startswith(start)


@pytest.mark.parametrize("data, reason", [
    ("", "unexpected end of input"),
    ("[1, 2", "unexpected end of input"),
    ('"\\udc00"', "surrogate"),
    ("1e400", "number overflow"),
    ("[" * 1000 + "]" * 1000, "nesting deeper than 512 levels"),
    ("[" * 1_000_000, "nesting deeper than 512 levels"),
    ('"' + "é" * 100_000, "missing closing quote"),
    # a NUL ends nothing: what follows it is stray text, as without the NUL
    ("{}\0junk", "line 1, column 3: syntax error - unexpected control character U+0000 (NUL)"),
    ("{}\0", "line 1, column 3: syntax error - unexpected control character U+0000 (NUL)"),
    ('{"a": 1,\n "b": \0}', "line 2, column 7: syntax error - unexpected control character U+0000 (NUL)"),
    ('"a\0b"', "control character U+0000 (NUL) must be escaped"),
    ("{x\0", "invalid literal"),  # an error before the NUL is the text's own
], ids=lambda v: v[:20] if isinstance(v, str) else None)
def test_data_that_is_not_json_is_never_valid(data, reason):
    text = str(V.ZORVSchemaValidator('{"enum": [null]}').validate_json(data))
    assert text.startswith("Validation failed with 1 error(s): root: Invalid JSON: ")
    assert reason in text
    assert len(text) < 300


def test_argument_errors():
    with pytest.raises(TypeError, match="'schema'"):
        V.ZORVSchemaValidator(b"{}")
    v = V.ZORVSchemaValidator("{}")
    with pytest.raises(TypeError, match="'data'"):
        v.validate_json(None)
    with pytest.raises(UnicodeEncodeError):
        v.validate_json('"\ud800"')
    assert str(v.validate_json("[" * 500 + "]" * 500)) == PASSED


def test_large_documents():
    items = ",".join(f'{{"id": {i}, "name": "n{i}"}}' for i in range(100_000))
    v = V.ZORVSchemaValidator('{"type": "object", "required": ["items"]}')
    assert str(v.validate_json(f'{{"items": [{items}]}}')) == PASSED
    assert str(v.validate_json(f'{{"other": [{items}]}}')) == failed(("items", "Field is required"))
