from datetime import datetime, timedelta, timezone

from Kestrove.bi.master_helper import get_current_time


def test_current_time_is_aware_utc_now():
    before = datetime.now(timezone.utc)
    now = get_current_time()
    after = datetime.now(timezone.utc)
    assert now.utcoffset() == timedelta(0)
    assert before <= now <= after
    # The jobs read ``seconds`` of a difference of two such values.
    assert (get_current_time() - now).seconds == 0
