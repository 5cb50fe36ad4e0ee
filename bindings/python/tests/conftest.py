"""Fixtures: the qeltra-sim program on an ephemeral loopback port, and the binding on sys.path.

CTest sets QELTRA_LIBRARY (libqeltra) and QELTRA_SIM (the qeltra-sim program); run by hand, the
build tree's build/lib and build/bin are used."""
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
SIM = os.environ.get("QELTRA_SIM", os.path.join(SOURCE_ROOT, "build", "bin", "qeltra-sim"))

from qeltra.testing import SimulatorProcess  # noqa: E402


@pytest.fixture
def start_simulator():
    """start_simulator(*options) -> SimulatorProcess; every one started is stopped after the test."""
    started = []

    def start(*options):
        started.append(SimulatorProcess(SIM, *options))
        return started[-1]

    yield start
    for simulator in started:
        simulator.stop()


@pytest.fixture
def simulator(start_simulator):
    return start_simulator()
