"""Entry point for a Python interpreter acting as a simulation worker.

The pool starts ``python -c "import valko._main; valko._main.run_worker()"`` when no
``tarpex`` program can be found.
"""

from ._core import _run_worker


def run_worker() -> None:
    """Serve simulation requests on stdin until it ends."""
    _run_worker()


if __name__ == "__main__":
    run_worker()
