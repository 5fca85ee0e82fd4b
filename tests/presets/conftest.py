import os

import pytest

from machinery import facts


def pytest_addoption(parser):
    parser.getgroup("velbrin").addoption(
        "--clone", default=os.path.join(facts.TOP, "build", "everyday-clone"),
        help="the everyday changes' clone of the tree (made by test_clone)")


@pytest.fixture(scope="session")
def options(request):
    return request.config.option
