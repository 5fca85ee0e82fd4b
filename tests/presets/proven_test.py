"""What README.md and docs/proven.md say of where Velbrin is proven holds to
the tables it is proven from: project.json's distributions (each Debian
with its Wine) and tests/e2e/windows_versions.txt (the Windows versions
Wine presents to the tests). A row added to either table, and not to the
words, fails here; the zip's README.txt is filled from the same tables
(machinery.texts.proven, tested in tests/package)."""
import os

import pytest

from machinery import facts

TOP = facts.TOP


def read(name):
    with open(os.path.join(TOP, name), encoding="utf-8") as f:
        return f.read()


def wine_major(distribution):
    return distribution["wine"].split(".")[0]


def test_readme_names_each_wine_and_the_first_and_last_windows():
    text = " ".join(read("README.md").split())
    wines = []
    for distribution in facts.distributions():
        if f"Wine {wine_major(distribution)}" not in wines:
            wines.append(f"Wine {wine_major(distribution)}")
    assert " and ".join(wines) in text
    shown = [name for name, _ in facts.windows_versions()]
    assert f"from {shown[0]} to {shown[-1]}" in text


@pytest.mark.parametrize("distribution", facts.distributions(), ids=facts.codenames())
def test_proven_md_names_each_distribution_with_its_wine(distribution):
    text = " ".join(read(os.path.join("docs", "proven.md")).split())
    assert f"Debian {distribution['debian']} ({distribution['codename']}): Wine {distribution['wine']}" in text
    assert f"Wine {distribution['wine']} |" in text or f"Wine {distribution['wine']}," in text


@pytest.mark.parametrize("shown", [name for name, _ in facts.windows_versions()])
def test_proven_md_has_a_row_for_each_windows_version(shown):
    rows = [line for line in read(os.path.join("docs", "proven.md")).splitlines() if line.startswith("| ")]
    assert any(row.startswith(f"| {shown} (") for row in rows), f"docs/proven.md has no row of Windows {shown}"
