"""DatabaseConnector: construction, connect and getdbinstance."""

import sys
import traceback

import pytest

import quorvane
from quorvane import DatabaseConnector

CREDS_MSG = "All database credentials must be provided"


class RecordingDatabase:
    """Stands in for SQLDatabase: records URIs, returns or raises on demand."""

    def __init__(self, raises=None):
        self.uris = []
        self.raises = raises

    def from_uri(self, uri, *extra, **kw):
        assert not extra and not kw
        self.uris.append(uri)
        if self.raises is not None:
            raise self.raises
        return object()


@pytest.fixture
def fake_db(monkeypatch):
    fake = RecordingDatabase()
    monkeypatch.setattr(quorvane, "SQLDatabase", fake)
    return fake


def entries(exc):
    """The module's own traceback entries, outermost first."""
    return [
        (f.filename, f.name, f.lineno)
        for f in traceback.extract_tb(exc.__traceback__)
        if f.filename == "quorvane/base.py"
    ]


def entry(method, line):
    return ("quorvane/base.py", f"quorvane.DatabaseConnector.{method}", line)


def test_construction_state():
    c = DatabaseConnector("u", db_name="n")
    assert vars(c) == {
        "db_user": "u", "db_password": None, "db_host": None, "db_name": "n",
        "db": None, "connection_status": {"connected": False, "message": None},
    }
    assert list(c.connection_status) == ["connected", "message"]


@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
@pytest.mark.parametrize("missing", range(4))
def test_missing_credential_returns_status_dict(fake_db, method, missing):
    values = ["u", "p", "h", "n"]
    values[missing] = None
    c = DatabaseConnector(*values)
    status = c.connection_status
    assert getattr(c, method)() is status
    assert status == {"connected": False, "message": CREDS_MSG}
    assert c.db is None and fake_db.uris == []


@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
def test_check_stops_at_first_missing_credential(fake_db, method):
    c = DatabaseConnector(None, "p", "h", "n")
    del c.db_password
    assert getattr(c, method)() == {"connected": False, "message": CREDS_MSG}
    del c.db_user
    with pytest.raises(AttributeError) as info:
        getattr(c, method)()
    assert entries(info.value) == [entry(method, 26 if method == "connect" else 43)]


class EqualsNone:
    def __eq__(self, other):
        return other is None

    __hash__ = object.__hash__


class Fmt:
    def __format__(self, spec):
        assert spec == ""
        return "fmt"


@pytest.mark.parametrize(
    "values, uri",
    [
        (("", "", "", ""), "mysql+pymysql://:@/"),
        (("u", "p@:/x", "127.0.0.1:3307", "d"), "mysql+pymysql://u:p@:/x@127.0.0.1:3307/d"),
        ((5, True, 1.5, 7), "mysql+pymysql://5:True@1.5/7"),
        (("us\u00e9r", "p\U0001f600", "h", Fmt()), "mysql+pymysql://us\u00e9r:p\U0001f600@h/fmt"),
        (("us\u00e9r", "p\u00e4ss", "h", "d\u00ff"), "mysql+pymysql://us\u00e9r:p\u00e4ss@h/d\u00ff"),
        (("\udcff", "0", "h", "db?read_timeout=2"), "mysql+pymysql://\udcff:0@h/db?read_timeout=2"),
    ],
)
@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
def test_uri_is_built_unescaped_from_current_attributes(fake_db, method, values, uri):
    c = DatabaseConnector("x", "x", "x", "x")
    c.db_user, c.db_password, c.db_host, c.db_name = values
    result = getattr(c, method)()
    assert fake_db.uris == [uri]
    if method == "connect":
        assert result == {"connected": True, "message": "Connection successful"}
    else:
        assert result is c.db and c.connection_status["message"] is None


def test_value_equal_to_none_fails_the_check(fake_db):
    c = DatabaseConnector("u", EqualsNone(), "h", "n")
    assert c.connect()["message"] == CREDS_MSG


def test_connect_success_then_later_failures_keep_connected_and_db(fake_db):
    c = DatabaseConnector("u", "p", "h", "n")
    kept = c.connection_status
    assert c.connect() is kept
    first = c.db
    assert first is not None and kept["connected"] is True
    c.db_host = None
    assert c.connect() == {"connected": True, "message": CREDS_MSG}
    c.db_host = "h"
    fake_db.raises = ValueError("boom")
    assert c.connect() is kept
    assert kept == {"connected": True, "message": "boom"} and c.db is first
    assert c.getdbinstance() is first
    fake_db.raises = None
    assert c.getdbinstance() is c.db is not first
    assert kept["connected"] is True


@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
@pytest.mark.parametrize(
    "make, text",
    [(lambda: ValueError("bad value"), "bad value"), (RuntimeError, ""), (lambda: OSError(2, "x"), "[Errno 2] x")],
)
def test_caught_failure_goes_to_message(fake_db, method, make, text):
    fake_db.raises = exc = make()
    c = DatabaseConnector("u", "p", "h", "n")
    result = getattr(c, method)()
    assert c.connection_status == {"connected": False, "message": text}
    assert result is (c.connection_status if method == "connect" else None)
    line = 31 if method == "connect" else 48
    assert entries(exc) == [entry(method, line)]


@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
def test_sqldatabase_global_lookup(monkeypatch, method):
    import builtins

    monkeypatch.delattr(quorvane, "SQLDatabase")
    c = DatabaseConnector("u", "p", "h", "n")
    getattr(c, method)()
    assert c.connection_status["message"] == "name 'SQLDatabase' is not defined"
    fake = RecordingDatabase()
    monkeypatch.setattr(builtins, "SQLDatabase", fake, raising=False)
    getattr(c, method)()
    assert fake.uris == ["mysql+pymysql://u:p@h/n"]


@pytest.mark.parametrize("method, line", [("connect", 31), ("getdbinstance", 48)])
def test_base_exception_propagates_unchanged(fake_db, method, line):
    fake_db.raises = KeyboardInterrupt()
    c = DatabaseConnector("u", "p", "h", "n")
    with pytest.raises(KeyboardInterrupt) as info:
        getattr(c, method)()
    assert info.value is fake_db.raises
    assert entries(info.value) == [entry(method, line)]
    assert c.db is None and c.connection_status == {"connected": False, "message": None}


class BadFormat:
    def __format__(self, spec):
        raise LookupError("no format")


class BadStr(Exception):
    def __str__(self):
        raise TypeError("no str")


def test_format_failure_is_caught(fake_db):
    c = DatabaseConnector("u", "p", "h", BadFormat())
    assert c.connect()["message"] == "no format" and fake_db.uris == []


@pytest.mark.parametrize("method, line", [("connect", 38), ("getdbinstance", 51)])
def test_failing_handler_propagates_with_context(fake_db, method, line):
    caught = BadStr()
    fake_db.raises = caught
    c = DatabaseConnector("u", "p", "h", "n")
    try:
        raise KeyError("outer")
    except KeyError as outer:
        with pytest.raises(TypeError) as info:
            getattr(c, method)()
        assert sys.exception() is outer
    assert info.value.__context__ is caught
    assert entries(info.value) == [entry(method, line)]


def test_handled_exception_restored_after_caught_failure(fake_db):
    fake_db.raises = ValueError("x")
    c = DatabaseConnector("u", "p", "h", "n")
    assert sys.exception() is None
    c.connect()
    assert sys.exception() is None
    try:
        raise KeyError("outer")
    except KeyError as outer:
        c.getdbinstance()
        assert sys.exception() is outer


class StrictSetattr(DatabaseConnector):
    def __setattr__(self, name, value):
        if name == self.__dict__.get("_forbid"):
            raise PermissionError(name)
        object.__setattr__(self, name, value)


@pytest.mark.parametrize(
    "forbid, line", [("db_user", 18), ("db_password", 19), ("db_host", 20), ("db_name", 21), ("db", 22), ("connection_status", 23)]
)
def test_init_setattr_failure_line(forbid, line):
    obj = StrictSetattr.__new__(StrictSetattr)
    obj.__dict__["_forbid"] = forbid
    with pytest.raises(PermissionError) as info:
        obj.__init__("u", "p", "h", "n")
    assert entries(info.value) == [entry("__init__", line)]


def test_storing_db_failure_is_caught(fake_db):
    c = StrictSetattr("u", "p", "h", "n")
    c.__dict__["_forbid"] = "db"
    assert c.connect() == {"connected": False, "message": "db"}


class ReplacedStatus(dict):
    pass


def test_status_mapping_is_read_afresh(fake_db):
    c = DatabaseConnector("u", "p", "h", "n")
    other = ReplacedStatus()
    c.connection_status = other
    assert c.connect() is other
    assert other == {"connected": True, "message": "Connection successful"}
    c.connection_status = 42
    with pytest.raises(TypeError) as info:
        c.connect()
    # The handler's own item assignment fails too: line 38, chained to 32.
    assert entries(info.value) == [entry("connect", 38)]
    assert entries(info.value.__context__) == [entry("connect", 32)]


def test_reference_balance(fake_db):
    user = "".join(["fresh", "-user"])
    c = DatabaseConnector(user, "p", "h", "n")
    before = sys.getrefcount(user)
    for _ in range(100):
        c.connect()
        c.getdbinstance()
    fake_db.raises = ValueError("x")
    for _ in range(100):
        c.connect()
    assert sys.getrefcount(user) == before


# --- against the private server ------------------------------------------


def test_connect_to_private_server(shop_db):
    c = DatabaseConnector(shop_db.user, shop_db.password, shop_db.host, shop_db.name)
    assert c.connect() == {"connected": True, "message": "Connection successful"}
    assert type(c.db).__name__ == "SQLDatabase"
    assert {"customers", "orders"} <= set(c.db.get_usable_table_names())
    db = c.getdbinstance()
    assert db is c.db and "customers" in db.get_usable_table_names()


def _closed_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize(
    "change, code",
    [({"db_password": "wrong"}, "1045"), ({"db_name": "no_such_db"}, "1044"), ({"db_host": None}, "2003")],
)
def test_server_errors_land_in_message(shop_db, change, code):
    c = DatabaseConnector(shop_db.user, shop_db.password, shop_db.host, shop_db.name)
    assert c.connect()["connected"] is True
    if change.get("db_host", 1) is None:
        change = {"db_host": f"127.0.0.1:{_closed_port()}"}
    for name, value in change.items():
        setattr(c, name, value)
    status = c.connect()
    assert status["connected"] is True
    assert f"({code}," in status["message"]
