// DatabaseConnector: keeps four MySQL settings, tests them through
// SQLDatabase.from_uri and hands out the resulting database object.
#include "methods.h"

namespace qv {

namespace {

PyObject **const kCredentials[4] = {&g.s.db_user, &g.s.db_password, &g.s.db_host,
                                    &g.s.db_name};

// 1 when a credential equals None (later ones are not read), 0 when none
// does, -1 on error.
int credentials_missing(PyObject *self) {
    for (PyObject **name : kCredentials) {
        Ref value = get_attr(self, *name);
        if (!value) return -1;
        int r = equals_none(value.get());
        if (r != 0) return r;
    }
    return 0;
}

// The text of a value as `format(value, "")` gives it, which is what a
// replacement field without conversion or format string produces.
Ref format_piece(PyObject *v) {
    if (PyUnicode_CheckExact(v)) return Ref::borrow(v);
    return Ref::steal(PyObject_Format(v, g.empty_str));
}

// "mysql+pymysql://user:password@host/name", nothing escaped: the caller
// owns the encoding of what it passes.
Ref build_uri(PyObject *self) {
    Ref pieces[4];
    for (int i = 0; i < 4; i++) {
        Ref value = get_attr(self, *kCredentials[i]);
        if (!value) return {};
        pieces[i] = format_piece(value.get());
        if (!pieces[i]) return {};
    }
    PyObject *parts[8] = {g.s.uri_prefix, pieces[0].get(), g.s.colon, pieces[1].get(),
                          g.s.at,         pieces[2].get(), g.s.slash, pieces[3].get()};
    return concat_strings(parts, 8);
}

// `self.db = SQLDatabase.from_uri(uri)`; the assignment comes last, so a
// failure before it leaves `db` as it was.
int store_database(const Function *func, PyObject *self) {
    Ref cls = lookup_global(globals_of(func), g.s.SQLDatabase);
    if (!cls) return -1;
    Ref from_uri = get_method_attr(cls.get(), g.s.from_uri);
    if (!from_uri) return -1;
    Ref uri = build_uri(self);
    if (!uri) return -1;
    Ref db = call1(from_uri.get(), uri.get());
    if (!db) return -1;
    return set_attr(self, g.s.db, db.get());
}

int set_status_item(PyObject *self, PyObject *key, PyObject *value) {
    Ref status = get_attr(self, g.s.connection_status);
    if (!status) return -1;
    return set_item(status.get(), key, value);
}

// The check-failed path shared by connect and getdbinstance.
PyObject *report_missing(const Function *func, PyObject *self, int set_line, int return_line) {
    if (set_status_item(self, g.s.message, g.s.msg_credentials) < 0) return fail(func, set_line);
    Ref status = get_attr(self, g.s.connection_status);
    if (!status) return fail(func, return_line);
    return status.release();
}

// The handler of both methods: message = str(e).
int report_caught(PyObject *self, PyObject *exc) {
    Ref text = to_str(exc);
    if (!text) return -1;
    return set_status_item(self, g.s.message, text.get());
}

// The protected region of connect: 0, or the line of the statement that
// raised.
int connect_region(const Function *func, PyObject *self) {
    if (store_database(func, self) < 0) return 31;
    if (set_status_item(self, g.s.connected, Py_True) < 0) return 32;
    if (set_status_item(self, g.s.message, g.s.msg_connected) < 0) return 33;
    return 0;
}

}  // namespace

PyObject *dbc_init(Function *func, PyObject *const *slots) {
    PyObject *self = slots[0];
    static const int lines[4] = {18, 19, 20, 21};
    for (int i = 0; i < 4; i++)
        if (set_attr(self, *kCredentials[i], slots[i + 1]) < 0) return fail(func, lines[i]);
    if (set_attr(self, g.s.db, Py_None) < 0) return fail(func, 22);
    Ref status = Ref::steal(PyDict_New());
    if (!status || PyDict_SetItem(status.get(), g.s.connected, Py_False) < 0 ||
        PyDict_SetItem(status.get(), g.s.message, Py_None) < 0 ||
        set_attr(self, g.s.connection_status, status.get()) < 0)
        return fail(func, 23);
    Py_RETURN_NONE;
}

PyObject *dbc_connect(Function *func, PyObject *const *slots) {
    PyObject *self = slots[0];
    int missing = credentials_missing(self);
    if (missing < 0) return fail(func, 26);
    if (missing) return report_missing(func, self, 27, 28);
    {
        ExceptScope scope;
        if (int line = connect_region(func, self)) {
            Ref e = scope.catch_at(func, line);
            if (!e) return nullptr;
            if (report_caught(self, e.get()) < 0) return fail(func, 38);
        }
    }
    Ref status = get_attr(self, g.s.connection_status);
    if (!status) return fail(func, 40);
    return status.release();
}

PyObject *dbc_getdbinstance(Function *func, PyObject *const *slots) {
    PyObject *self = slots[0];
    int missing = credentials_missing(self);
    if (missing < 0) return fail(func, 43);
    if (missing) return report_missing(func, self, 44, 45);
    {
        ExceptScope scope;
        if (store_database(func, self) < 0) {
            Ref e = scope.catch_at(func, 48);
            if (!e) return nullptr;
            if (report_caught(self, e.get()) < 0) return fail(func, 51);
        }
    }
    Ref db = get_attr(self, g.s.db);
    if (!db) return fail(func, 53);
    return db.release();
}

}  // namespace qv
