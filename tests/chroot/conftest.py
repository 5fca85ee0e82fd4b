"""The options and fixtures of the tests of fresh chroots
(tests/chroot/CMakeLists.txt registers each test); chroots.py holds what
they share besides.
"""
import os
import shutil

import pytest

from chroots import archive_home, nameable


def pytest_addoption(parser):
    group = parser.getgroup("chroot", "fresh chroots")
    group.addoption("--family", help="the folder that the tests share: the package cache (cache/, XDG_CACHE_HOME), "
                                     "the fixtures' zips (zip-A/), each cross-release check's own folder")
    group.addoption("--kind", help="a cross-release case's kind, as CMake registers it")
    group.addoption("--made", help="the distribution the case's zip is made in (with _without_usrmerge)")
    group.addoption("--checked", help="where the case's zip is checked: a distribution, or here")


@pytest.fixture(scope="session")
def options(request):
    return request.config.option


@pytest.fixture(scope="session")
def cache(options):
    """The package cache that the tests share, as XDG_CACHE_HOME: the
    family's, which the cross-release checks see at /output/cache."""
    path = os.path.join(os.path.abspath(options.family), "cache")
    os.makedirs(path, exist_ok=True)
    return path


@pytest.fixture
def nameable_tmp(tmp_path):
    """A folder of the test's own whose file:// URL in-debian.sh takes."""
    if nameable(str(tmp_path)):
        yield str(tmp_path)
        return
    home = archive_home(str(tmp_path))
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home)
    yield home
    shutil.rmtree(home, ignore_errors=True)


