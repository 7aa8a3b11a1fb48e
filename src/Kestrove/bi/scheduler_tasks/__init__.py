"""Mail sent on behalf of jobs."""
