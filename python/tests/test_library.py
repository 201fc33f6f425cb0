"""Finding the library, and refusing one whose records are laid out differently."""

import os
import pathlib
import subprocess
import sys

import pytest

from tamber_can import _library

FAKE = pathlib.Path(__file__).with_name("fake_library.c")


def build_fake(folder, name, *defines):
    target = folder / f"{name}.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(target), str(FAKE), *defines], check=True)
    return str(target)


@pytest.mark.parametrize(
    "defines,problem",
    [
        (["-DFRAME_DATA_OFFSET=20"], "frame data offset: read 0x14, expected 0x10"),
        (["-DDEVICE_STRIDE=17199"], "device path: read 0x0, expected 0x5a"),
    ],
    ids=["frame", "device record"],
)
def test_a_library_with_another_layout_is_refused(tmp_path, defines, problem):
    assert _library.open_library(build_fake(tmp_path, "same")).has_emulator is False
    other = build_fake(tmp_path, "other", *defines)
    with pytest.raises(_library.LibraryError) as refused:
        _library.open_library(other)
    assert str(refused.value) == f"{other} is refused: its record layout differs from tamber.h ({problem})"


def test_a_library_that_cannot_be_found_names_every_place_tried(tmp_path):
    places = [(str(tmp_path / "missing.so"), "TAMBER_LIBRARY=" + str(tmp_path / "missing.so")),
              ("libtamber-absent.so.1", "libtamber-absent.so.1 (the dynamic loader's search path)")]
    with pytest.raises(_library.LibraryError) as refused:
        _library.load_from(places)
    text = str(refused.value)
    assert text.startswith("the tamber access library cannot be loaded; tried TAMBER_LIBRARY=")
    assert all(name in text for _, name in places)


def test_the_emulator_module_refuses_a_library_without_emulated_adapters(tmp_path):
    fake = build_fake(tmp_path, "plain")
    result = subprocess.run(
        [sys.executable, "-c", "import tamber_can.emulator"],
        env={**os.environ, "TAMBER_LIBRARY": fake},
        capture_output=True,
        text=True,
    )
    assert result.returncode != 0
    assert f"ImportError: tamber_can.emulator: {fake} has no emulated adapters" in result.stderr
