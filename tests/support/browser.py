"""HTML reports as a person sees them: rendered by a real headless Chromium.

``render(page, shot)`` loads a report in Chromium, waits for it to load, and
returns what the browser made of it: per image whether it loaded and its size,
per table its row count, the section headings. It also keeps a screenshot at
``shot`` (and a copy in $SKARVEL_ARTEFACTS when that is set, which .ci/run
prints). Without a browser the calling test is skipped with the reason.

The page itself carries no script; a copy with a small one appended reports
the state after the load event into the DOM, which ``--dump-dom`` prints.
"""

from __future__ import annotations

import html
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

_SANITIZER_ENV = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")
BROWSERS = ("chromium", "chromium-browser", "google-chrome", "google-chrome-stable")

_PROBE = """
<script>
window.addEventListener("load", function () {
  var images = Array.prototype.map.call(document.images, function (im) {
    return {alt: im.alt, complete: im.complete, width: im.naturalWidth, height: im.naturalHeight};
  });
  var tables = Array.prototype.map.call(document.querySelectorAll("table"), function (t) {
    return t.rows.length;
  });
  var headings = Array.prototype.map.call(document.querySelectorAll("h1, h2"), function (h) {
    return h.textContent;
  });
  var out = document.createElement("pre");
  out.id = "skarvel-probe";
  out.textContent = JSON.stringify({images: images, tables: tables, headings: headings});
  document.body.appendChild(out);
});
</script>
"""


def browser() -> str:
    """The Chromium to use ($SKARVEL_CHROMIUM, else the first on the path); skips without."""
    chosen = os.environ.get("SKARVEL_CHROMIUM")
    found = (
        shutil.which(chosen) if chosen else next(filter(None, map(shutil.which, BROWSERS)), None)
    )
    if not found:
        pytest.skip(
            "no headless Chromium to render the reports in: install it with "
            "`apt-get install -y chromium` (.ci/run does), or set SKARVEL_CHROMIUM"
        )
    return found


def _run(args: list[str]) -> str:
    command = [browser(), "--headless", "--disable-gpu", "--hide-scrollbars", *args]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        command.insert(2, "--no-sandbox")  # Chromium's sandbox refuses to run as root
    # The browser is not ours to check: no sanitizer runtime preloaded into it.
    env = {k: v for k, v in os.environ.items() if k not in _SANITIZER_ENV}
    proc = subprocess.run(command, capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return proc.stdout


def render(page: Path, shot: Path, height: int = 3000) -> dict:
    """What the browser shows of ``page``; the screenshot goes to ``shot``."""
    probe = shot.with_suffix(".probe.html")
    probe.write_text(page.read_text(encoding="utf-8") + _PROBE, encoding="utf-8")
    dom = _run(["--virtual-time-budget=10000", "--dump-dom", probe.resolve().as_uri()])
    match = re.search(r'<pre id="skarvel-probe">(.*?)</pre>', dom, re.S)
    assert match, "the page did not finish loading in the browser"
    state = json.loads(html.unescape(match.group(1)))
    _run(
        [f"--window-size=1100,{height}", f"--screenshot={shot.resolve()}", page.resolve().as_uri()]
    )
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    artefacts = os.environ.get("SKARVEL_ARTEFACTS")
    if artefacts:
        Path(artefacts).mkdir(parents=True, exist_ok=True)
        shutil.copy(shot, Path(artefacts) / shot.name)
    return state


def assert_renders(page: Path, shot: Path, tables: int) -> dict:
    """Every image of ``page`` loads with a real size and at least ``tables`` tables
    with rows are there."""
    state = render(page, shot)
    assert state["images"], "the page shows no image"
    for image in state["images"]:
        assert image["complete"] and image["width"] > 100 and image["height"] > 100, image
    assert len(state["tables"]) >= tables and all(rows > 1 for rows in state["tables"]), state
    return state


def measure(page: Path, expression: str) -> object:
    """The value (as JSON) of a JavaScript ``expression`` evaluated in ``page`` after
    its load event, at the screenshot's window width."""
    probe = page.with_name(page.stem + ".measure.html")
    script = (
        '<script>window.addEventListener("load", function () {'
        f"var value = (function () {{ return {expression}; }})();"
        'var out = document.createElement("pre"); out.id = "skarvel-measure";'
        "out.textContent = JSON.stringify(value); document.body.appendChild(out);"
        "});</script>"
    )
    probe.write_text(page.read_text(encoding="utf-8") + script, encoding="utf-8")
    dom = _run(
        [
            "--window-size=1100,3000",
            "--virtual-time-budget=10000",
            "--dump-dom",
            probe.resolve().as_uri(),
        ]
    )
    match = re.search(r'<pre id="skarvel-measure">(.*?)</pre>', dom, re.S)
    assert match, "the page did not finish loading in the browser"
    return json.loads(html.unescape(match.group(1)))
