"""Where the package finds libkavrel."""
import pytest

from kavrel import _library


@pytest.mark.parametrize("path,environ,first", [
    ("/opt/k/libkavrel.so.1", {"KAVREL_LIBRARY": "/elsewhere.so"}, "/opt/k/libkavrel.so.1"),
    (None, {"KAVREL_LIBRARY": "/elsewhere.so"}, "/elsewhere.so"),
    (None, {}, _library.SONAME),
])
def test_candidates_in_order(path, environ, first, monkeypatch):
    monkeypatch.setattr(_library.sys, "platform", "linux")
    names = _library.candidates(path, environ)
    assert names[0] == first
    if path or environ:
        assert names == [first]  # a named library is the only one tried


def test_missing_library_names_what_was_tried(tmp_path):
    missing = tmp_path / "libkavrel.so.1"
    with pytest.raises(OSError) as caught:
        _library.load_library(missing)
    assert str(missing) in str(caught.value) and _library.LIBRARY_ENV in str(caught.value)


def test_loaded_library_has_every_declared_function():
    lib = _library.library()
    for name in _library._signatures(None):
        assert getattr(lib, name).argtypes is not None, name
