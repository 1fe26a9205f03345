"""kavrel.errors - the library's result codes and the exception that carries them."""
import enum


class ResultCode(enum.IntEnum):
    """The KAVREL_* results of kavrel/kavrel_c.h."""

    DONE = 0
    FAILED = -1
    NO_SESSION = -100
    OUT_OF_RANGE = -101
    NULL_ARGUMENT = -106
    RECORD_NOT_CREATED = -107
    NO_PICTURE_PROPERTIES = -129
    RECORD_ALREADY_OPEN = -300
    DISK_FULL = -301


def code_name(code):
    """KAVREL_RECORD_ALREADY_OPEN (-300), or the bare number for a code this package predates."""
    try:
        return "KAVREL_%s (%d)" % (ResultCode(code).name, code)
    except ValueError:
        return "result %d" % code


class KavrelError(Exception):
    """A call into libkavrel failed.

    code is the library's result (a ResultCode where it is one this package knows, else the
    int). The calls the C interface answers with 1 or 0 (connecting, starting, stopping) give
    no reason of their own: their failure carries ResultCode.FAILED.
    """

    def __init__(self, function, code, detail=None):
        try:
            code = ResultCode(code)
        except ValueError:
            code = int(code)
        self.function = function
        self.code = code
        text = "%s failed: %s" % (function, code_name(code))
        if detail:
            text += ": " + detail
        super().__init__(text)


def check_result(function, result, detail=None):
    """Raises KavrelError for a negative int32 result; gives back the others."""
    if result < 0:
        raise KavrelError(function, result, detail)
    return result


def check_true(function, answer, detail=None):
    """Raises KavrelError (FAILED) for a boolean call that answered 0."""
    if not answer:
        raise KavrelError(function, ResultCode.FAILED, detail)
