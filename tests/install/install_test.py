"""Installs the build into a prefix under the build directory and uses only that tree: the
files are where they belong (the libraries loaded by name in the plug-in directory <libdir>/qeltra/),
a consumer program builds with find_package(qeltra) and with pkg-config and talks to the installed
simulator, the installed qeltra tool runs its demo, the installed Python package talks to the
simulator, and `pip install` of the binding works offline in a virtual environment."""
import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_ROOT, "bindings", "python"))
from qeltra.testing import SimulatorProcess  # noqa: E402
from qeltra._codes import __version__ as VERSION  # noqa: E402


def run(command, **kwargs):
    print("+", " ".join(shlex.quote(str(c)) for c in command), flush=True)
    return subprocess.run([str(c) for c in command], check=True, timeout=240, **kwargs)


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_LIBRARY_PATH", "PKG_CONFIG_PATH", "QELTRA_CONNECT", "QELTRA_LIBRARY", "PYTHONPATH")}
    env.update(extra)
    return env


def consumer_env(python=False, **extra):
    """For the programs that load libqeltra without a sanitizer runtime of their own (the
    consumers, Python): a sanitizer build's runtime, preloaded. The Python interpreter keeps its
    objects until it exits, so it runs without leak checking."""
    env = clean_env(**extra)
    if os.environ.get("QELTRA_TEST_PRELOAD"):
        env["LD_PRELOAD"] = os.environ["QELTRA_TEST_PRELOAD"]
        if python:
            env["ASAN_OPTIONS"] = "detect_leaks=0"
    return env


def check_layout(prefix, build_dir):
    """The installed files, and the library directory (found through qeltra.pc)."""
    found = [os.path.join(d, f) for d, _, files in os.walk(prefix) for f in files if f == "qeltra.pc"]
    assert len(found) == 1, f"qeltra.pc installed {len(found)} times: {found}"
    pcdir = os.path.dirname(found[0])
    libdir = os.path.dirname(pcdir)
    expected = ["include/qeltra.h", "include/qeltra_transport.h", "include/qeltra_util.h", "include/qeltra_version.h",
                "bin/qeltra", "bin/qeltra-sim", "share/doc/qeltra/README.md", "share/qeltra/wireshark/qeltra.lua"]
    if os.path.exists(os.path.join(SOURCE_ROOT, "LICENSE")):
        expected.append("share/doc/qeltra/LICENSE")
    for relative in expected:
        assert os.path.isfile(os.path.join(prefix, relative)), f"{relative} is not installed"
    for name in ("qeltra/libnetwire.so", "cmake/qeltra/qeltraConfig.cmake", "cmake/qeltra/qeltraConfigVersion.cmake",
                 "cmake/qeltra/qeltraTargets.cmake"):
        assert os.path.isfile(os.path.join(libdir, name)), f"{name} is not installed in {libdir}"
    # The libraries libqeltra loads by name, as far as the build made them, lie in the plug-in
    # directory and nowhere else.
    for name in ("libnetwire.so", "libserwire.so", "libwebtable.so"):
        if os.path.exists(os.path.join(build_dir, "lib", name)):
            assert os.path.isfile(os.path.join(libdir, "qeltra", name)), f"{name} is built but not installed"
        assert not os.path.exists(os.path.join(libdir, name)), f"{name} lies in the library directory"
    # The development link and the SONAME link point at the versioned file.
    link = os.path.join(libdir, "libqeltra.so")
    assert os.path.islink(link), "libqeltra.so is not a link"
    real = os.path.basename(os.path.realpath(link))
    assert re.fullmatch(r"libqeltra\.so\.\d+\.\d+\.\d+", real), real
    soname = "libqeltra.so." + real.split(".")[2]
    assert os.path.islink(os.path.join(libdir, soname)), f"{soname} is missing"
    return libdir, pcdir


def check_python(prefix, home, work, simulator):
    """The package that cmake --install put in the tree, and the one pip installs into a fresh
    virtual environment (offline, from a copy of the source), both against the installed simulator
    and neither told where libqeltra is. The prefix is $HOME/.local, as in the README: there the
    user's Python looks for packages without PYTHONPATH."""
    script = ("import qeltra, sys\n"
              "with qeltra.connect(sys.argv[1]) as device:\n"
              "    assert device.count('user') >= 0\n"
              "print(qeltra.__version__, qeltra.__file__)\n")
    found = [d for d, _, files in os.walk(prefix) if "_installed.py" in files]
    assert len(found) == 1, f"the Python package is installed {len(found)} times: {found}"
    env = consumer_env(python=True, HOME=home)
    shown = run([sys.executable, "-c", script, simulator.connection()], env=env, capture_output=True, text=True,
                cwd=work)
    assert shown.stdout.startswith(VERSION + " " + prefix), shown.stdout

    source = os.path.join(work, "binding-source")
    shutil.copytree(os.path.join(SOURCE_ROOT, "bindings", "python"), source,
                    ignore=shutil.ignore_patterns("__pycache__", "tests", "build", "*.egg-info", "_installed.py"))
    venv = os.path.join(work, "venv")
    run([sys.executable, "-m", "venv", venv])  # fresh: pip only, no setuptools' bdist_wheel, no wheel
    python = os.path.join(venv, "bin", "python")
    pip_env = {k: v for k, v in clean_env(HOME=home).items() if not k.startswith("PIP_")}
    run([python, "-m", "pip", "install", "--no-index", "--no-cache-dir", "--isolated", source], env=pip_env,
        stdout=subprocess.DEVNULL)
    # The installed qeltra program on the PATH (as $HOME/.local/bin is) leads the binding to libqeltra.
    env = consumer_env(python=True, HOME=home, PATH=os.path.join(prefix, "bin") + os.pathsep + os.environ["PATH"])
    shown = run([python, "-c", script, simulator.connection()], env=env, capture_output=True, text=True, cwd=work)
    assert shown.stdout.startswith(VERSION + " " + venv), shown.stdout


def main():
    parser = argparse.ArgumentParser()
    for option in ("--build-dir", "--work-dir", "--consumer", "--cmake", "--cc", "--config"):
        parser.add_argument(option, required=option != "--config")
    args = parser.parse_args()
    work = os.path.abspath(args.work_dir)
    home = os.path.join(work, "home")
    prefix = os.path.join(home, ".local")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    install = [args.cmake, "--install", args.build_dir, "--prefix", prefix]
    if args.config:
        install += ["--config", args.config]
    run(install, stdout=subprocess.DEVNULL)
    libdir, pcdir = check_layout(prefix, args.build_dir)
    # The installed README's links lead to installed pages.
    run([sys.executable, os.path.join(SOURCE_ROOT, "tests", "readme", "links.py"),
         os.path.join(prefix, "share", "doc", "qeltra")], stdout=subprocess.DEVNULL)

    # The installed tool finds its libraries relative to itself.
    run([os.path.join(prefix, "bin", "qeltra"), "demo", "--out", os.path.join(work, "demo.bmp")], cwd=work,
        env=clean_env())

    # Built against the installed tree only: no package registry, no build tree.
    consumer_build = os.path.join(work, "cmake-consumer")
    run([args.cmake, "-S", args.consumer, "-B", consumer_build, f"-DCMAKE_PREFIX_PATH={prefix}",
         f"-DCMAKE_C_COMPILER={args.cc}", "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF",
         "-DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF"], stdout=subprocess.DEVNULL, env=clean_env())
    run([args.cmake, "--build", consumer_build], stdout=subprocess.DEVNULL, env=clean_env())

    pkg_env = clean_env(PKG_CONFIG_LIBDIR=pcdir)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "qeltra"], check=True, capture_output=True,
                           text=True, env=pkg_env, timeout=30).stdout.split()
    assert any(f.startswith("-L") for f in flags) and "-lqeltra" in flags, flags
    pc_consumer = os.path.join(work, "pkg-config-consumer")
    run([args.cc, os.path.join(args.consumer, "consumer.c"), "-o", pc_consumer, *flags], env=pkg_env)

    with SimulatorProcess(os.path.join(prefix, "bin", "qeltra-sim"), env=clean_env()) as simulator:
        run([os.path.join(consumer_build, "consumer"), simulator.port], env=consumer_env())
        run([pc_consumer, simulator.port], env=consumer_env(LD_LIBRARY_PATH=libdir))
        check_python(prefix, home, work, simulator)
    # The installed libqeltra finds the installed HTTP data library.
    with SimulatorProcess(os.path.join(prefix, "bin", "qeltra-sim"), "--http", "127.0.0.1:0", env=clean_env()) as web:
        counted = run([os.path.join(prefix, "bin", "qeltra"), "--connect", web.web_connection(), "count", "user"],
                      env=clean_env(), capture_output=True, text=True, cwd=work)
        assert counted.stdout == "0\n", counted.stdout
    print("install test: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
