// The run frame of the Quillon jobs: construction, and one fit (timing, job log, failure mail).
#include "frame.hpp"

namespace kestrove_quillon {
namespace {

// ---------------------------------------------------------------------------------------------
// One run of fit(): the steps of the frame.

class Run {
public:
    // Nothing here is owned: module, job row and self belong to the caller, so a Run must not
    // outlive the call that made it. job_fit uses it as a temporary.
    Run(PyObject* module, const JobClass& job, kv::handle self)
        : module_(module), st_(state(module)), job_(job), self_(self) {}

    kv::object fit() {
        // The run has a context of its own: what the engine stores names the user of this
        // job's token (whichever job checked a token last), and what it leaves for the job's
        // log row goes no further than this run.
        kv::own_context context;
        // This read and the two clock and context steps around it sit outside the try, so an error
        // in them reaches the caller with no log row and no mail.
        kv::object user = attr(N_user_id);
        context.set(kv::handle(st_.job_user), user.borrowed());
        request_type_ = kv::object::borrow(name(job_.request_type));
        // Taken before the summary, so the time spent measuring the input counts towards the
        // completion time.
        request_time_ = now();
        summarise();
        // The try covers the success row, the completion time and the result tuple as well as the
        // engine, so an error in any of them also ends in failure_path.
        try {
            engine_work();
            kv::object response_time = now();
            log_block(name(N_success), response_time, nullptr);
            kv::object completion = completion_time(response_time);
            return success_result(completion);
        } catch (const kv::python_error&) {
            // KeyboardInterrupt, SystemExit and the like do not derive from Exception: they pass
            // to the caller without a log row or a status tuple.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                throw;
            }
        }
        // Declared before the scope below so that it is destroyed after it: the error has to stay
        // alive for as long as it counts as handled.
        kv::error_dropped_unless_restored e;
        // `except Exception as e:` handles e until the failure path ends; what is raised there
        // takes e as its context from the interpreter.
        kv::handled_exception_scope handling(e.value());
        return failure_path(e);
    }

private:
    PyObject* name(Name n) const { return st_.names[n]; }
    kv::object global(Name n) const { return kv::global(module_, name(n)); }
    kv::object attr(Name n) const { return kv::getattr(self_, name(n)); }
    kv::object now() const { return kv::call(global(N_get_current_time).borrowed()); }

    // Python's == decides here, so a platform object with its own __eq__ may match, and an __eq__
    // that raises surfaces as an error instead of counting as unequal.
    bool equals(kv::handle value, Name text) const {
        return kv::check_status(PyObject_RichCompareBool(value.get(), name(text), Py_EQ)) != 0;
    }

    // str(x) + suffix
    kv::object with_suffix(kv::handle x, Name suffix) const {
        // Works for anything str() takes: a size of 2048 with the bytes suffix gives "2048 bytes".
        kv::object s = kv::str(x);
        return kv::check(PyUnicode_Concat(s.get(), name(suffix)));
    }

    // str(X.memory_usage(deep=True).sum()) + " bytes"
    kv::object deep_size(kv::handle x) const {
        // For a pandas frame memory_usage gives one figure per column and one for the index, hence
        // the sum; deep also counts the Python objects held in object columns.
        kv::object usage_fn = kv::getattr(x, name(N_memory_usage));
        kv::object usage = kv::call_kw(usage_fn.borrowed(), kv::handle(st_.kw_deep), Py_True);
        kv::object total = kv::call_method(usage.borrowed(), name(N_sum));
        return with_suffix(total.borrowed(), N_bytes_suffix);
    }

    // Any failure, whatever its kind, leaves both values "Not available" and the run goes on.
    void summarise() {
        try {
            if (job_.summary == Summary::three_way) {
                summarise_three_way();
            } else {
                summarise_two_way();
            }
        } catch (const kv::python_error&) {
            // The Python error has to be cleared as well as the C++ exception caught, or the next
            // Python call would run with an error already set.
            PyErr_Clear();
            // Both are overwritten because the name may already be stored when measuring the size
            // fails; the log row then never pairs a real name with a missing size.
            file_name_ = kv::object::borrow(name(N_not_available));
            file_size_ = kv::object::borrow(name(N_not_available));
        }
    }

    void summarise_three_way() {
        kv::object x = attr(job_.summarised);
        kv::object platform = attr(N_platform);
        if (equals(platform.borrowed(), N_azure)) {
            // On this platform the name comes from the filename given to the constructor, and the
            // summarised value is measured as a frame in memory without a type check.
            file_name_ = attr(N_filename);
            file_size_ = deep_size(x.borrowed());
            return;
        }
        kv::object frame_type = kv::getattr(global(N_pd).borrowed(), name(N_DataFrame));
        if (kv::check_status(PyObject_IsInstance(x.get(), frame_type.get()))) {
            file_name_ = kv::object::borrow(name(N_not_available));
            file_size_ = deep_size(x.borrowed());
            return;
        }
        // A path: only its size on disk is read; the file is never opened.
        kv::object parts = kv::call_method(x.borrowed(), name(N_split), name(N_slash));
        // "data/in/sales.csv" splits into three parts and item -1 is "sales.csv"; a path without a
        // slash is its own last part. A value with no split method raises, and summarise turns
        // that into "Not available".
        kv::object minus_one = kv::integer(-1);
        file_name_ = kv::getitem(parts.borrowed(), minus_one.get());
        kv::object ospath = kv::getattr(global(N_os).borrowed(), name(N_path));
        kv::object size = kv::call_method(ospath.borrowed(), name(N_getsize), x);
        file_size_ = with_suffix(size.borrowed(), N_bytes_suffix);
    }

    void summarise_two_way() {
        kv::object platform = attr(N_platform);
        // Only the name depends on the platform; the size is measured from self.df in both cases.
        file_name_ = equals(platform.borrowed(), N_azure) ? attr(N_filename)
                                                          : kv::object::borrow(name(N_not_available));
        kv::object df = attr(N_df);
        file_size_ = deep_size(df.borrowed());
    }

    // Run step 5: fills the leading items of the success tuple.
    void engine_work() {
        // The job row picks the engine class and, further down, how its result is read: by section
        // and key for the model engine, by unpacking for the preprocessing one.
        const bool model = job_.engine == Engine::model;
        kv::object callee = global(model ? N_KestroveQuillon : N_preprocessing);
        constexpr size_t most = 9;
        const size_t count = job_.engine_args.size();
        // Checked before the loop writes anything, since both fixed arrays below are sized by this
        // bound. A row with more arguments needs a larger bound.
        if (count > most) {
            kv::raise(PyExc_SystemError, "engine argument table too long");
        }
        // Owns the arguments while argv only points at them, so it has to live until the engine
        // call returns.
        kv::object values[most];
        PyObject* argv[most + 1] = {nullptr};  // argv[0]: vectorcall's spare slot
        for (size_t i = 0; i < count; ++i) {
            const EngineArg& arg = job_.engine_args[i];
            // N_none in a row means the engine is passed None itself; any other name is read from
            // self at this moment.
            values[i] = arg.attr == N_none ? kv::object::none() : attr(arg.attr);
            argv[i + 1] = values[i].get();
        }
        // The row's position in the job table selects its tuple of keyword names, the third row
        // giving index 2. This holds only if job_ refers to an element of that table, not to a
        // copy.
        const size_t class_index = static_cast<size_t>(&job_ - job_classes().data());
        // The positional count is zero, so every value goes by keyword: the names in kw_engine
        // must stand in the same order as the row's engine_args.
        kv::object engine = kv::check(kv::compat::vectorcall(
            callee.get(), argv + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, st_.kw_engine[class_index]));
        kv::object result = kv::call_method(engine.borrowed(), name(job_.method));
        if (model) {
            read_model_result(result);
        } else {
            unpack(result, job_.unpack);
        }
    }

    kv::object response_at(Name section, Name key) const {
        // Goes through self.response each time, so it works only after read_model_result has
        // stored it. A missing section or key raises and sends the run down the failure path.
        kv::object response = attr(N_response);
        kv::object part = kv::getitem(response.borrowed(), name(section));
        return kv::getitem(part.borrowed(), name(key));
    }

    kv::object frame_of(Name section, Name key) const {
        kv::object frame_type = kv::getattr(global(N_pd).borrowed(), name(N_DataFrame));
        kv::object data = response_at(section, key);
        return kv::call(frame_type.borrowed(), data);
    }

    void read_model_result(kv::object& result) {
        // Stored before the reads because response_at looks it up on self; it also stays on the
        // instance after the run.
        kv::setattr(self_, name(N_response), result.borrowed());
        // Counts only the reads that give a value. For print_evaluation, model_slug,
        // prediction_rules the slug lands in slot 0 and the rules in slot 1.
        Py_ssize_t next = 0;
        for (Read r : job_.reads) {
            kv::object item;
            switch (r) {
                case Read::print_evaluation: {
                    kv::object print = global(N_print);
                    kv::object table = frame_of(N_model_result, N_model_evaluation_results);
                    kv::call(print.borrowed(), table);
                    // Continues the for loop, not just the switch, so printing takes up no slot in
                    // the result.
                    continue;
                }
                case Read::model_slug:
                    item = response_at(N_model_result, N_model_slug);
                    break;
                case Read::prediction_rules:
                    item = response_at(N_score_result, N_prediction_rules);
                    break;
                case Read::predicted_data:
                    item = frame_of(N_score_result, N_predicted_data);
                    break;
            }
            leading_[next++] = std::move(item);
        }
    }

    // `a, b, c = result`, with the messages of a fixed-size unpack.
    void unpack(kv::object& result, Py_ssize_t n) {
        kv::object iter = kv::check(PyObject_GetIter(result.get()));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyIter_Next(iter.get());
            if (item == nullptr) {
                // A null item means either the end of the iterator or an error in it; only the
                // first gets the message. With n = 3 and two items, i is 2 and the text reads
                // "need more than 2 values to unpack".
                if (!PyErr_Occurred()) {
                    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", i,
                                 i == 1 ? "" : "s");
                }
                kv::raise_pending();
            }
            leading_[i] = kv::object::steal(item);
        }
        // One more item is asked for, to detect a result that is too long. Null is again
        // ambiguous, so the error check after it is needed too.
        kv::object extra = kv::object::steal(PyIter_Next(iter.get()));
        if (extra) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
            kv::raise_pending();
        }
        if (PyErr_Occurred()) {
            kv::raise_pending();
        }
    }

    // Job-log block. Every failure inside it is dropped once the session is closed; only a
    // failing close in that cleanup escapes.
    void log_block(PyObject* run_status, const kv::object& response_time,
                   kv::error_dropped_unless_restored* e) {
        // Declared outside the try so that the handler can tell whether a session was ever opened.
        kv::object session;
        try {
            session = kv::call(global(N_get_db_session).borrowed());
            kv::object log_create = kv::getattr(global(N_schemas).borrowed(), name(N_LogCreate));
            kv::object token_id = attr(N_token_id);
            kv::object user_id = attr(N_user_id);
            kv::object platform = attr(N_platform);
            // The ten values are matched by position to the names in kw_log; adding or moving one
            // means changing both together.
            kv::object entry = kv::call_kw(log_create.borrowed(), kv::handle(st_.kw_log),
                                           request_type_, st_.one, request_time_, response_time,
                                           file_name_, file_size_, token_id, user_id, platform,
                                           run_status);
            kv::object add_log = kv::getattr(global(N_crud).borrowed(), name(N_add_log));
            kv::object token = attr(N_token);
            kv::object log_key = kv::call(add_log.borrowed(), session, token, entry);
            // Committed before the owner is notified, so a failure while preparing or sending the
            // mail does not undo the row.
            kv::call_method(session.borrowed(), name(N_commit));
            if (e != nullptr) {
                notify_owner(session, log_key, *e);
            }
            kv::call_method(session.borrowed(), name(N_close));
        } catch (const kv::python_error&) {
            kv::error_dropped_unless_restored dropped;
            // The close runs while the dropped error is handled; it is freed after the scope.
            kv::handled_exception_scope handling(dropped.value());
            // Also reached when the close at the end of the try is what failed, in which case
            // close is called a second time. An error from this call leads to failure_path on the
            // success path, and out of fit() on the failure path.
            if (session) {
                kv::call_method(session.borrowed(), name(N_close));
            }
        }
    }

    void notify_owner(const kv::object& session, const kv::object& log_key,
                      kv::error_dropped_unless_restored& e) {
        kv::object user_model = kv::getattr(global(N_models).borrowed(), name(N_User));
        kv::object query = kv::call_method(session.borrowed(), name(N_query), user_model);
        // query.filter is looked up before its argument is built, as Python evaluates it.
        kv::object filter = kv::getattr(query.borrowed(), name(N_filter));
        kv::object column = kv::getattr(user_model.borrowed(), name(N_user_id));
        kv::object user_id = attr(N_user_id);
        // The comparison's result object is kept as it is, not reduced to true or false, because
        // filter takes it as the query condition.
        kv::object condition = kv::check(PyObject_RichCompare(column.get(), user_id.get(), Py_EQ));
        kv::object filtered = kv::call(filter.borrowed(), condition);
        // If no user matches and this gives None, reading the email raises, log_block drops that
        // error and no mail goes out; the row is already committed.
        kv::object user = kv::call_method(filtered.borrowed(), name(N_first));
        kv::object mail = global(N_send_error_notification_mail);
        kv::object email = kv::getattr(user.borrowed(), name(N_email));
        kv::object username = kv::getattr(user.borrowed(), name(N_username));
        kv::object error_text = kv::str(e.value());
        kv::object platform = attr(N_platform);
        kv::call_kw(mail.borrowed(), kv::handle(st_.kw_mail), email, username, file_name_, log_key,
                    error_text, request_type_, platform);
    }

    // str((response - request).seconds) + " Seconds"
    kv::object completion_time(const kv::object& response_time) const {
        // With datetime values the difference is a timedelta, whose seconds are whole: 2.7 seconds
        // elapsed gives "2 Seconds".
        kv::object elapsed = kv::check(PyNumber_Subtract(response_time.get(), request_time_.get()));
        kv::object seconds = kv::getattr(elapsed.borrowed(), name(N_seconds));
        return with_suffix(seconds.borrowed(), N_seconds_suffix);
    }

    kv::object success_result(const kv::object& completion) {
        kv::object status = kv::check(PyDict_New());
        kv::check_status(PyDict_SetItem(status.get(), name(N_completion_status), name(N_success)));
        kv::check_status(PyDict_SetItem(status.get(), name(N_completion_time), completion.get()));
        // The metrics come from self.response, which only the model engine's branch sets, so this
        // flag belongs on model rows.
        if (job_.evaluation_metrics) {
            kv::object metrics = response_at(N_model_result, N_model_evaluation_results);
            kv::check_status(
                PyDict_SetItem(status.get(), name(N_model_evaluation_metrics), metrics.get()));
        }
        return with_status(status);
    }

    kv::object failure_path(kv::error_dropped_unless_restored& e) {
        // Runs outside fit()'s try: an error raised from here on, in the clock, the print or
        // str(e), goes to the caller in place of the status tuple.
        kv::object response_time = now();
        log_block(name(N_failure), response_time, &e);
        kv::object print = global(N_print);
        kv::call(print.borrowed(), e.value());
        kv::object text = kv::str(e.value());
        kv::object status = kv::check(PyDict_New());
        kv::object failed = kv::check(PyUnicode_Concat(name(N_job_failed), text.get()));
        kv::check_status(PyDict_SetItem(status.get(), name(N_completion_status), failed.get()));
        // An unpack that failed part way has already filled some slots; they are reset so that a
        // failed run returns no partial results.
        for (kv::object& item : leading_) {
            item = kv::object::none();
        }
        return with_status(status);
    }

    // (leading items..., status); unset items are None.
    kv::object with_status(const kv::object& status) {
        const Py_ssize_t n = job_.leading;
        // The shape is the same for success and failure: a row with three leading items gives a
        // tuple of four, the status at index 3.
        kv::object out = kv::check(PyTuple_New(n + 1));
        for (Py_ssize_t i = 0; i < n; ++i) {
            // PyTuple_SET_ITEM takes over the reference, so the slot gives its own away and is
            // empty afterwards; a Run can build its result only once.
            PyObject* item = leading_[i] ? leading_[i].release() : kv::compat::new_ref(Py_None);
            PyTuple_SET_ITEM(out.get(), i, item);
        }
        PyTuple_SET_ITEM(out.get(), n, kv::compat::new_ref(status.get()));
        return out;
    }

    PyObject* module_;
    State& st_;
    const JobClass& job_;
    kv::handle self_;
    kv::object request_type_;
    kv::object request_time_;
    kv::object file_name_;
    kv::object file_size_;
    // Bounds the job rows: the leading count, the unpack count and the number of value-giving
    // reads must each be at most 3.
    kv::object leading_[3];  // items before the status dictionary
};

// The bound value of the parameter called `param`: the rows name parameters, not positions.
kv::handle argument(const kv::call_args& a, const char* param) {
    const Py_ssize_t i = param_index(a.spec->params, a.spec->nparams, param);
    if (i < 0) {
        kv::raise(PyExc_SystemError, "job table names an unknown parameter");
    }
    return a[i];
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The two methods of every job class.

kv::object job_init(const kv::call_args& a) {
    // One function serves every job class; the row attached to the function's spec says what to
    // store and which platforms to keep, so that data pointer must refer to a JobClass.
    const JobClass& job = *static_cast<const JobClass*>(a.spec->data);
    State& st = state(a.module);
    kv::handle self = a[0];
    auto name = [&](Name n) { return st.names[n]; };
    // Every step sets attributes on self or calls a collaborator, any of which may call back.
    const kv::recursion_guard guard;
    // These come first because self.token, read back for the verification below, is not set by any
    // other step here.
    for (const Store& s : job.stores) {
        kv::setattr(self, name(s.attr), argument(a, s.param));
    }
    // Platform names are kept only on exact text equality; anything else becomes "pypi".
    kv::handle platform = argument(a, "platform");
    // The fallback covers values that are not text, None included, and text that differs from a
    // kept name even in case. On a match the caller's own object is stored.
    PyObject* normalised = name(N_pypi);
    if (PyUnicode_Check(platform.get())) {
        for (Name kept : job.kept_platforms) {
            if (PyUnicode_Compare(platform.get(), name(kept)) == 0) {
                normalised = platform.get();
                break;
            }
        }
        // PyUnicode_Compare gives -1 both for "sorts before" and for failure, so only the error
        // indicator tells them apart.
        if (PyErr_Occurred()) {
            kv::raise_pending();
        }
    }
    kv::setattr(self, name(N_platform), kv::handle(normalised));
    kv::setattr(self, name(N_filename), argument(a, "filename"));
    kv::setattr(self, name(N_model_directory), argument(a, "model_directory"));

    kv::object db = kv::call(kv::global(a.module, name(N_get_db_session)).borrowed());
    kv::setattr(self, name(N_db), db.borrowed());
    try {
        kv::object verify = kv::global(a.module, name(N_verify_token));
        kv::object token = kv::getattr(self, name(N_token));
        kv::object self_db = kv::getattr(self, name(N_db));
        kv::object record = kv::call(verify.borrowed(), token, self_db);
        // Both ids are fetched before either is stored, so a record lacking one of them leaves
        // neither on self.
        kv::object user_id = kv::getattr(record.borrowed(), name(N_user_id));
        kv::object token_id = kv::getattr(record.borrowed(), name(N_token_id));
        kv::setattr(self, name(N_user_id), user_id.borrowed());
        kv::setattr(self, name(N_token_id), token_id.borrowed());
    } catch (const kv::python_error&) {
        // A token that does not resolve still gives its session back before the error goes on.
        kv::error_dropped_unless_restored refused;
        {
            // Closed while the refusal is handled, then re-raised, as `except: close(); raise`.
            kv::handled_exception_scope handling(refused.value());
            // Uses the session opened above, not self.db, since reading self.db may be the very
            // step that failed. If this close raises, its error replaces the refusal.
            kv::call_method(db.borrowed(), name(N_close));
        }
        // Put back only once the handling scope has ended: the rethrown C++ exception stands for a
        // Python error that has to be pending again.
        refused.restore();
        throw;
    }
    // On success the session is closed but stays reachable as self.db; log_block opens another one
    // for its row.
    kv::object opened = kv::getattr(self, name(N_db));
    kv::call_method(opened.borrowed(), name(N_close));
    return kv::object::none();
}

kv::object job_fit(const kv::call_args& a) {
    const JobClass& job = *static_cast<const JobClass*>(a.spec->data);
    const kv::recursion_guard guard;  // the run is a sequence of calls to collaborators
    return Run(a.module, job, a[0]).fit();
}

}  // namespace kestrove_quillon
