"""A command run in-process leaves the process as it found it."""

from __future__ import annotations

import os
import sys

import pytest

from skarvel import cli


@pytest.fixture
def reference_config():
    """The engine loaded with its config sibling, as a notebook has it."""
    from skarvel.assessment.engine import load_engine

    engine = load_engine(activate=True)
    return engine.config


@pytest.mark.parametrize("given", ["127.0.0.1:9", "http://127.0.0.1:9/"])
def test_a_command_with_clean_ip_leaves_the_address_and_environment_as_found(
    reference_config, tmp_path, capsys, given
):
    before_ip = reference_config._CLEAN_IP
    before_env = dict(os.environ)
    request = tmp_path / "request.json"
    request.write_text('{"Model_id": "x", "version": "v-1"}', encoding="utf-8")
    code = cli.main(
        ["assess", str(request), "--clean-ip", given, "--no-check",
         "--model-store", str(tmp_path / "models.sqlite3")]
    )  # fmt: skip
    capsys.readouterr()
    assert code == 1  # nothing to assess: what matters is what the call left behind
    assert reference_config._CLEAN_IP == before_ip
    assert dict(os.environ) == before_env
    assert sys.modules["config"] is reference_config
