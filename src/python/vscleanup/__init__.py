"""Register a job process and its VMs with the cleanup service VSCLEANUP.

When the process ends without taking a VM back (it crashed, was killed, or
left a block below by an exception), the service cleans the VM through the
VM provider of the job's application::

    import vscleanup

    with vscleanup.registered_vm(job_id, (17, 1), "esx-07", "web 01",
                                 "6695eb01-f6a4-8304-79aa-97f2502e193f",
                                 "snapshot:before-job"):
        ...  # work with the VM; a normal exit takes it back

A VM is named by four texts: the host it lives on (a host of the
application's credentials file, or for libvirt a URI such as
qemu:///system), its name, its GUID (its unique id: for libvirt the domain's
UUID; unregistering goes by it) and its cleanup text, one or more actions
such as "snapshot:before-job" or "domain" (grammar: vscleanup-config(5)).
The application is named by its two id numbers (nAppIdPart1, nAppIdPart2
in applications.ini).

This module is ctypes over the C interface of libvscleanup.so.1
(vscleanup_c.h). The library is looked for at $VSCLEANUP_LIBRARY when that
is set, else in the library folder of the tree this module was installed
with, else by name through the dynamic loader's search (the Debian
package's way).

Every failure raises VSCleanupError, whose ``status`` is a Status and
whose text says why. A Client may be shared by threads: its calls take
turns.
"""

import contextlib
import ctypes
import enum
import os
import threading

from . import _location

__all__ = [
    "Client",
    "Status",
    "VSCleanupError",
    "is_cleanup_string",
    "registered_vm",
]

_SONAME = "libvscleanup.so.1"
_INT64 = (-(2**63), 2**63 - 1)
_UINT32 = (0, 2**32 - 1)


class Status(enum.IntEnum):
    """The results of the C interface (vsc_status)."""

    OK = 0
    ARGUMENT = 1  # a bad argument; nothing was sent
    STATE = 2  # registered already, or not registered; nothing was sent
    CONNECT = 3  # the service could not be started or reached
    SESSION = 4  # the request or its answer was lost
    CLEANUP = 5  # a VM of the cleanup string was not cleaned
    NO_MEMORY = 6


class VSCleanupError(Exception):
    """A call of the cleanup service's client failed."""

    def __init__(self, status, message):
        try:
            status = Status(status)
        except ValueError:
            pass
        super().__init__(message or getattr(status, "name", str(status)))
        self.status = status
        self.message = message


def _library_path():
    explicit = os.environ.get("VSCLEANUP_LIBRARY")
    if explicit:
        return explicit
    if _location.LIBRARY_DIR is not None:
        here = os.path.dirname(os.path.abspath(__file__))
        beside = os.path.normpath(os.path.join(here, _location.LIBRARY_DIR, _SONAME))
        if os.path.exists(beside):
            return beside
    return _SONAME


def _load():
    path = _library_path()
    try:
        lib = ctypes.CDLL(path)
    except OSError as error:
        raise ImportError(
            f"vscleanup: cannot load {path} ({error}); install libvscleanup1 "
            "or set VSCLEANUP_LIBRARY to the library's path"
        ) from None
    handle = ctypes.c_void_p
    text = ctypes.c_char_p
    functions = {
        "vsc_client_new": (handle, []),
        "vsc_client_free": (None, [handle]),
        "vsc_client_connect": (ctypes.c_int, [handle]),
        "vsc_client_register_process": (
            ctypes.c_int,
            [handle, ctypes.c_int64, ctypes.c_uint, ctypes.c_uint],
        ),
        "vsc_client_unregister_process": (ctypes.c_int, [handle]),
        "vsc_client_register_vm": (ctypes.c_int, [handle, text, text, text, text]),
        "vsc_client_unregister_vm": (ctypes.c_int, [handle, text, text, text, text]),
        "vsc_client_handle_cleanup_string": (ctypes.c_int, [handle, text]),
        "vsc_client_error": (text, [handle]),
        "IsVSCleanupString": (ctypes.c_int, [text]),
    }
    for name, (result, arguments) in functions.items():
        try:
            function = getattr(lib, name)
        except AttributeError:
            raise ImportError(
                f"vscleanup: {path} has no {name}: it is older than the C "
                "interface (libvscleanup 1.1)"
            ) from None
        function.restype = result
        function.argtypes = arguments
    return lib


_lib = _load()


def _text(value, what):
    """|value| (str or bytes) as the bytes the C interface takes."""
    if isinstance(value, str):
        # File-system-style: bytes that came in undecodable go out as they were.
        value = value.encode("utf-8", "surrogateescape")
    elif not isinstance(value, (bytes, bytearray)):
        raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")
    value = bytes(value)
    if b"\0" in value:
        raise ValueError(f"{what} holds a NUL character")
    return value


def _number(value, bounds, what):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not bounds[0] <= value <= bounds[1]:
        raise ValueError(f"{what} {value} is out of range {bounds[0]}..{bounds[1]}")
    return value


def _app(app):
    """(part1, part2) from a pair of numbers or a "P1:P2" text."""
    if isinstance(app, str):
        parts = app.split(":")
        if len(parts) != 2 or not all(part.isdigit() for part in parts):
            raise ValueError(f'application "{app}" is not P1:P2')
        app = (int(parts[0]), int(parts[1]))
    try:
        part1, part2 = app
    except (TypeError, ValueError):
        raise TypeError("app must be a pair (part1, part2) or a text \"P1:P2\"") from None
    return (
        _number(part1, _UINT32, "application id part 1"),
        _number(part2, _UINT32, "application id part 2"),
    )


def is_cleanup_string(text):
    """Whether |text| is a cleanup string (it begins with VSBEX)."""
    return _lib.IsVSCleanupString(_text(text, "text")) == 1


class Client:
    """A client of the cleanup service, with a session of its own.

    It connects on first use. Closing it (or leaving its ``with`` block)
    ends the session and unregisters nothing: what is still registered is
    cleaned once the process ends.
    """

    def __init__(self):
        self._lock = threading.Lock()
        self._handle = _lib.vsc_client_new()
        if not self._handle:
            raise MemoryError("vscleanup: no memory for a client")

    def close(self):
        with self._lock:
            handle, self._handle = self._handle, None
            if handle:
                _lib.vsc_client_free(handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def __del__(self):
        # At interpreter exit the module's globals may be gone already.
        if getattr(self, "_handle", None) and _lib is not None:
            _lib.vsc_client_free(self._handle)
            self._handle = None

    def _call(self, function, *arguments):
        with self._lock:
            if not self._handle:
                raise ValueError("vscleanup: the client is closed")
            status = function(self._handle, *arguments)
            if status != Status.OK:
                message = _lib.vsc_client_error(self._handle) or b""
                raise VSCleanupError(status, message.decode("utf-8", "replace"))

    def connect(self):
        """Starts or finds the service and attaches the session."""
        self._call(_lib.vsc_client_connect)

    def register_process(self, job_id, app):
        """Registers this process for job |job_id| of application |app|,
        (part1, part2) or "P1:P2"."""
        part1, part2 = _app(app)
        self._call(
            _lib.vsc_client_register_process, _number(job_id, _INT64, "job id"), part1, part2
        )

    def unregister_process(self):
        """Unregisters the process; VMs still registered are cleaned now."""
        self._call(_lib.vsc_client_unregister_process)

    def _vm(self, host, name, guid, cleanup):
        return (
            _text(host, "host"),
            _text(name, "name"),
            _text(guid, "guid"),
            _text(cleanup, "cleanup"),
        )

    def register_vm(self, host, name, guid, cleanup):
        """Registers a VM of the registered process."""
        self._call(_lib.vsc_client_register_vm, *self._vm(host, name, guid, cleanup))

    def unregister_vm(self, host, name, guid, cleanup):
        """Takes a VM back: the service forgets every VM with |guid|."""
        self._call(_lib.vsc_client_unregister_vm, *self._vm(host, name, guid, cleanup))

    def handle_cleanup_string(self, cleanup_string):
        """Has the service execute a cleanup string now and waits for it;
        raises VSCleanupError (Status.CLEANUP) when a VM was not cleaned."""
        self._call(
            _lib.vsc_client_handle_cleanup_string, _text(cleanup_string, "cleanup string")
        )

    @contextlib.contextmanager
    def job(self, job_id, app):
        """Registers this process for the block it guards.

        Leaving the block unregisters the process. After an exception the
        VMs still registered (see vm) are cleaned at once; should that
        unregistration fail, the service cleans them once this process
        ends, and the exception goes on as it was.
        """
        self.register_process(job_id, app)
        try:
            yield self
        except BaseException:
            with contextlib.suppress(VSCleanupError):
                self.unregister_process()
            raise
        self.unregister_process()

    @contextlib.contextmanager
    def vm(self, host, name, guid, cleanup):
        """Registers a VM for the block it guards.

        A normal exit takes the VM back. An exception leaves it registered,
        so that the service cleans it: at once when the process is
        unregistered (as job does), else when the process ends.
        """
        self.register_vm(host, name, guid, cleanup)
        yield self
        self.unregister_vm(host, name, guid, cleanup)


@contextlib.contextmanager
def registered_vm(job_id, app, host, name, guid, cleanup):
    """Registers this process and one VM for the block it guards.

    A normal exit takes the VM back and unregisters the process; an
    exception has the service clean the VM at once, and a killed process
    has it cleaned as soon as the service sees it gone. Yields the Client.
    """
    with Client() as client, client.job(job_id, app), client.vm(host, name, guid, cleanup):
        yield client
