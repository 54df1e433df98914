"""The list of python3XY.dll's exports that the Windows build check derives from
the headers: every imported name found, data told apart from functions."""

from __future__ import annotations

import importlib.util
from pathlib import Path

import pytest

_TOOL = Path(__file__).resolve().parents[1] / "tools" / "windows" / "python_api_def.py"
_spec = importlib.util.spec_from_file_location("python_api_def", _TOOL)
api_def = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(api_def)

IMPORT = "__attribute__((dllimport))"


@pytest.mark.parametrize(
    "declaration, name, is_data",
    [
        (f"{IMPORT} PyObject * PyLong_FromLong(long)", "PyLong_FromLong", False),
        (f"extern {IMPORT} PyTypeObject PyLong_Type", "PyLong_Type", True),
        (f"extern {IMPORT} PyObject * PyExc_TypeError", "PyExc_TypeError", True),
        # A function may be declared extern too.
        (f"extern {IMPORT} int _PyEval_SetProfile(PyThreadState *t, Py_tracefunc f)",
         "_PyEval_SetProfile", False),
        # A pointer to a function is data, even though parentheses follow.
        (f"extern {IMPORT} int (*PyOS_InputHook)(void)", "PyOS_InputHook", True),
        (f"extern {IMPORT} char *(*PyOS_ReadlineFunctionPointer)(FILE *, FILE *, const char *)",
         "PyOS_ReadlineFunctionPointer", True),
        # A parameter that is a pointer to a function does not make it data.
        (f"{IMPORT} int _PyDict_DelItemIf(PyObject *mp, int (*predicate)(PyObject *value))",
         "_PyDict_DelItemIf", False),
        # A function returning a pointer to a function.
        (f"{IMPORT} void (*PyOS_getsig(int sig))(int)", "PyOS_getsig", False),
        (f"extern {IMPORT} const unsigned char _Py_ctype_tolower[256]", "_Py_ctype_tolower", True),
        (f"{IMPORT} __attribute__((format(printf, 1, 2))) void PySys_WriteStdout(const char *f, ...)",
         "PySys_WriteStdout", False),
    ],
)
def test_declared_name_and_kind(declaration, name, is_data):
    assert api_def.declared(api_def.strip_attributes(declaration)) == (name, is_data)


def test_only_the_headers_own_file_scope_declarations(tmp_path):
    include = tmp_path / "include"
    include.mkdir()
    preprocessed = "\n".join([
        '# 1 "/usr/include/stdio.h"',
        f"extern {IMPORT} int _sys_nerr;",  # the C runtime's, not the interpreter's
        f'# 1 "{include}/object.h"',
        "typedef struct { Py_ssize_t ob_refcnt; } PyObject;",
        f"extern {IMPORT} PyObject _Py_NoneStruct;",
        "static inline int Py_IsNone(PyObject *x) { return x == &_Py_NoneStruct; }",
        f"{IMPORT} void",
        "  _Py_Dealloc(PyObject *);",  # a declaration over two lines
        f'# 1 "{include}/cpython/genobject.h"',
        f"{IMPORT} int PyGen_Check_Exact(PyObject *);",
    ])
    assert api_def.api_names(preprocessed, str(include)) == {
        "_Py_NoneStruct": True,
        "_Py_Dealloc": False,
        "PyGen_Check_Exact": False,
    }
