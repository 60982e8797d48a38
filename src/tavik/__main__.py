"""``python -m tavik``: the same as the ``tavik`` command."""

from tavik.cli import main

if __name__ == "__main__":
    raise SystemExit(main())
