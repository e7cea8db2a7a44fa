"""The compile slots that every command of a run shares."""

import os
import threading

from release import processes


def test_a_build_that_gives_its_slot_back_does_not_take_it_again_before_one_that_waits(tmp_path, monkeypatch):
    """One slot: the lane that waits for it gets it before the build that
    held it, which asks again at once, as a worker of a pool does."""
    os.mkdir(tmp_path / "slots")
    (tmp_path / "slots" / "0").touch()
    monkeypatch.setenv("BIGGEST_SLOTS", str(tmp_path / "slots"))
    order, waiting = [], threading.Event()

    def wait_for_the_slot():
        waiting.set()
        with processes.slot():
            order.append("the lane that waited")

    with processes.slot():
        lane = threading.Thread(target=wait_for_the_slot)
        lane.start()
        waiting.wait()
        lane.join(1.5)
    with processes.slot():
        order.append("the build again")
    lane.join()
    assert order == ["the lane that waited", "the build again"]
