"""The binding's build backend: builds the pure-Python wheel (and an sdist) with the standard
library alone, so `pip install --no-index bindings/python` works offline in a fresh virtual
environment, which has pip but neither setuptools' bdist_wheel nor the wheel package."""
import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAME = "qeltra"
SUMMARY = "Python binding of libqeltra: packet sessions, the device data interface and the image utilities"
# Fixed timestamps: the same source gives the same archive.
EPOCH = (1980, 1, 1, 0, 0, 0)


def _version():
    with open(os.path.join(HERE, NAME, "_codes.py"), encoding="utf-8") as codes:
        found = re.search(r'^__version__ = "([^"]+)"', codes.read(), re.M)
    if not found:
        raise RuntimeError("qeltra/_codes.py names no __version__")
    return found.group(1)


def _metadata():
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {_version()}\nSummary: {SUMMARY}\n"
            "License: GPL-2.0-or-later\nRequires-Python: >=3.8\n")


def _package_files():
    package = os.path.join(HERE, NAME)
    return sorted(f for f in os.listdir(package) if f.endswith(".py"))


def _digest(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    dist_info = f"{NAME}-{version}.dist-info"
    wheel_name = f"{NAME}-{version}-py3-none-any.whl"
    entries = []
    for name in _package_files():
        with open(os.path.join(HERE, NAME, name), "rb") as source:
            entries.append((f"{NAME}/{name}", source.read()))
    entries.append((f"{dist_info}/METADATA", _metadata().encode()))
    entries.append((f"{dist_info}/WHEEL", b"Wheel-Version: 1.0\nGenerator: qeltra_build\nRoot-Is-Purelib: true\n"
                                          b"Tag: py3-none-any\n"))
    record = "".join(f"{path},{_digest(data)},{len(data)}\n" for path, data in entries) + f"{dist_info}/RECORD,,\n"
    entries.append((f"{dist_info}/RECORD", record.encode()))
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in entries:
            info = zipfile.ZipInfo(path, EPOCH)
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    root = f"{NAME}-{_version()}"
    name = root + ".tar.gz"
    files = ["pyproject.toml", "build_backend/qeltra_build.py"] + [f"{NAME}/{f}" for f in _package_files()]
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for relative in files:
            sdist.add(os.path.join(HERE, relative), arcname=f"{root}/{relative}")
        info = tarfile.TarInfo(f"{root}/PKG-INFO")
        data = _metadata().encode()
        info.size = len(data)
        sdist.addfile(info, io.BytesIO(data))
    return name
