// The names a PyMemberDef table uses for its member types and flags:
// Py_T_PYSSIZET, Py_T_OBJECT_EX and Py_READONLY, which Python.h has from 3.12
// on. On 3.11 they are structmember.h's T_* names, mapped here, the one
// place a file needs for that.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_T_OBJECT_EX T_OBJECT_EX
#define Py_READONLY READONLY
#endif
