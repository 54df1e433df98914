// ravelo.seller_sprite.scraping.tapedeck: the API response recorder.
//
// Keeps, per business section, the JSON answer of the SellerSprite web
// service that the scraping browser received, and writes them out as JSON
// files. The numbers in `fail()`/`at()` are the source lines that traceback
// entries report.
#include <cstring>

#include "frame.h"
#include "section_file.h"
#include "service_url.h"

namespace tapedeck {

using frame::attr;
using frame::Borrowed;
using frame::Call;
using frame::call_method;
using frame::call_method_kw;
using frame::Check;
using frame::FunctionSpec;
using frame::global;
using frame::invoke;
using frame::Names;
using frame::Param;
using frame::Ref;
using frame::Step;
using frame::Str;
using frame::truth;

// ---- constant strings ------------------------------------------------------

Str s_json{"json"};
Str s_pathlib{"pathlib"};
Str s_Path{"Path"};
Str s_typing{"typing"};
Str s_Any{"Any"};
Str s_urllib_parse{"urllib.parse"};
Str s_urlparse{"urlparse"};

Str s_responses{"responses"};
Str s_self{"self"};
Str s_response{"response"};
Str s_section{"section"};
Str s_url_keyword{"url_keyword"};
Str s_parsed_url{"parsed_url"};
Str s_record{"record"};
Str s_url{"url"};
Str s_status{"status"};
Str s_payload{"payload"};
Str s_netloc{"netloc"};
Str s_lower{"lower"};
Str s_json_method{"json"};
Str s__matches_section_payload{"_matches_section_payload"};
Str s_get{"get"};
Str s_items{"items"};
Str s_mkdir{"mkdir"};
Str s_dumps{"dumps"};
Str s_empty{""};
Str s_json_suffix{".json"};
Str s_response_suffix{"_response"};

// The SellerSprite web service's domain; any host containing it is the service.
Str s_service_domain{"sellersprite.com"};

Str s_data{"data"};
Str s_frequency{"frequency"};
Str s_reverse_frequency{"reverse_frequency"};
Str s_keyword{"keyword"};
Str s_keyword_mining{"keyword_mining"};
Str s_keyword_reverse{"keyword_reverse"};
Str s_asin{"asin"};
Str s_reverse_monthly{"reverse_monthly"};
Str s_monthlyDto{"monthlyDto"};
Str s_variations{"variations"};
Str s_reverse_stats{"reverse_stats"};
Str s_statDto{"statDto"};

Names kw_mkdir{"parents", "exist_ok"};

// ---- the structure test ------------------------------------------------------

// `key in mapping`: 1, 0, or -1 on failure. An exact dict is asked directly.
int has(Borrowed mapping, Borrowed key) {
  if (PyDict_CheckExact(mapping.get())) return PyDict_Contains(mapping, key);
  return PySequence_Contains(mapping, key);
}

// Both keys present, tested left to right.
int has_both(Borrowed mapping, Borrowed first, Borrowed second) {
  int found = has(mapping, first);
  return found > 0 ? has(mapping, second) : found;
}

// `mapping[key] = value`: 0, or -1 on failure.
int set_item(Borrowed mapping, Borrowed key, Borrowed value) {
  if (PyDict_CheckExact(mapping.get())) return PyDict_SetItem(mapping, key, value);
  return PyObject_SetItem(mapping, key, value);
}

// `mapping.get(key)`; an exact dict is read directly.
Ref get(Borrowed mapping, Borrowed key) {
  if (PyDict_CheckExact(mapping.get())) {
    Borrowed value = PyDict_GetItemWithError(mapping, key);
    if (value) return Ref::borrow(value);
    return PyErr_Occurred() ? Ref() : Ref::borrow(Py_None);
  }
  return call_method(mapping, s_get, key.get());
}

// `section == name` for the exact str `section` (the argument check saw to
// it) and one of our names: the same object, or the same characters.
bool same_text(Borrowed section, Borrowed name) {
  if (section.get() == name.get()) return true;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(section.get());
  const int kind = PyUnicode_KIND(section.get());
  return length == PyUnicode_GET_LENGTH(name.get()) && kind == PyUnicode_KIND(name.get()) &&
         std::memcmp(PyUnicode_DATA(section.get()), PyUnicode_DATA(name.get()),
                     static_cast<size_t>(length) * static_cast<size_t>(kind)) == 0;
}

// `isinstance(value, type)`: 1, 0, or -1 on failure. A real instance answers
// at once; anything else is asked as isinstance asks it, through its
// `__class__` (a stand-in that says it is a dict counts as one).
int is_instance(Borrowed value, PyTypeObject* type) {
  if (PyObject_TypeCheck(value.get(), type)) return 1;
  return PyObject_IsInstance(value, reinterpret_cast<PyObject*>(type));
}

// `bool(value)`; an exact dict is true when it holds anything.
int is_true(Borrowed value) {
  if (PyDict_CheckExact(value.get())) return PyDict_GET_SIZE(value.get()) > 0;
  return truth(value);
}

// The source line of the frequency test, a generator expression:
//     isinstance(data, list) and any(isinstance(item, dict) and "frequency" in item
//                                    and "keyword" in item for item in data)
constexpr int frequency_line = 47;

int is_frequency_row(Borrowed item) {
  const int row = is_instance(item, &PyDict_Type);
  return row > 0 ? has_both(item, s_frequency, s_keyword) : row;
}

// A list with at least one dict element holding both "frequency" and
// "keyword"; elements are visited in order and the scan stops at the first.
// Like the generator expression, it reads an exact list directly and anything
// else through its iterator (`iter(data)` runs in the method itself, the rest
// inside the expression, which gets a traceback entry of its own).
int has_frequency_row(Call& call, Borrowed data) {
  call.at(frequency_line);
  const int list = is_instance(data, &PyList_Type);
  if (list <= 0) return list;
  int found = 0;
  if (PyList_CheckExact(data.get())) {
    for (Py_ssize_t i = 0; found == 0 && i < PyList_GET_SIZE(data.get()); ++i) {
      found = is_frequency_row(Ref::borrow(PyList_GET_ITEM(data.get(), i)));
    }
  } else {
    Ref iterator = Ref::steal(PyObject_GetIter(data));
    if (!iterator) return -1;
    while (found == 0) {
      Ref item = Ref::steal(PyIter_Next(iterator.get()));
      if (!item) {
        if (PyErr_Occurred()) found = -1;
        break;
      }
      found = is_frequency_row(item);
    }
  }
  if (found < 0) frame::fail_in_inner_code(call, frequency_line);
  return found;
}

// Whether `data.get("items")` is a list.
int has_item_list(Borrowed data) {
  Ref items = get(data, s_items);
  if (!items) return -1;
  return is_instance(items, &PyList_Type);
}

// 1, 0, or -1 on failure.
int matches_section(Call& call, Borrowed section, Borrowed payload) {
  call.at(43);
  const int mapping = is_instance(payload, &PyDict_Type);
  if (mapping <= 0) return mapping;
  call.at(44);
  Ref data = get(payload, s_data);
  if (!data) return -1;

  if (same_text(section, s_frequency) || same_text(section, s_reverse_frequency)) {
    return has_frequency_row(call, data);
  }
  // Each row below starts with `isinstance(data, dict)`.
  const bool other_row =
      same_text(section, s_keyword_mining) || same_text(section, s_keyword_reverse) ||
      same_text(section, s_reverse_monthly) || same_text(section, s_reverse_stats);
  if (!other_row) return 0;
  call.at(49);
  const int data_is_dict = is_instance(data, &PyDict_Type);
  if (data_is_dict <= 0) return data_is_dict;

  if (same_text(section, s_keyword_mining)) return has_item_list(data);
  if (same_text(section, s_keyword_reverse)) {
    int found = has_item_list(data);
    return found > 0 ? has(data, s_asin) : found;
  }
  if (same_text(section, s_reverse_monthly)) return has_both(data, s_monthlyDto, s_variations);
  return has_both(data, s_statDto, s_asin);
}

PyObject* recorder_matches_section_payload(Call& call, PyObject* const* args) {
  int found = matches_section(call, args[1], args[2]);
  if (found < 0) return nullptr;
  return PyBool_FromLong(found);
}

// ---- SellerSpriteApiRecorder.__init__ ------------------------------------------

PyObject* recorder_init(Call& call, PyObject* const* args) {
  Ref responses = Ref::steal(PyDict_New());
  if (!responses || !frame::set_attr(args[0], s_responses, responses)) return call.fail(15);
  Py_RETURN_NONE;
}

// ---- SellerSpriteApiRecorder.capture_json_response -----------------------------

// The body of the capture coroutine; it awaits only the response body.
class Capture final : public frame::CoroutineBody {
 public:
  explicit Capture(PyObject* const* args)
      : self_(Ref::borrow(args[0])),
        response_(Ref::borrow(args[1])),
        section_(Ref::borrow(args[2])),
        url_keyword_(Ref::borrow(args[3])) {}

  Step start(Call& call) override {
    // parsed_url = urlparse(response.url)
    Ref urlparse = global(s_urlparse);
    Ref url = urlparse ? attr(response_, s_url) : Ref();
    if (!url) return fail(call, 27);

    // The host test: only the service's own answers.
    int on_service = host_contains_without_urlparse(urlparse, url, s_service_domain);
    if (on_service >= 0) {
      // Answered without urlparse: what it makes of the URL is made only if
      // the frame is to show it (show_locals).
      unparsed_url_ = std::move(url);
      urlparse_ = std::move(urlparse);
      call.bound_local();
    } else {
      parsed_url_ = invoke(urlparse, url.get());
      if (!parsed_url_) return fail(call, 27);
      call.bound_local();
      Ref netloc = attr(parsed_url_, s_netloc);
      if (!netloc) return fail(call, 28);
      on_service = contains_lowered(netloc, s_service_domain);
      if (on_service < 0) {
        Ref host = call_method(netloc, s_lower);
        on_service = host ? PySequence_Contains(host.get(), s_service_domain) : -1;
        if (on_service < 0) return fail(call, 28);
      }
    }
    if (!on_service) return done();

    // The keyword test, on the whole URL text.
    url = attr(response_, s_url);
    int wanted = url ? PySequence_Contains(url.get(), url_keyword_.get()) : -1;
    if (wanted < 0) return fail(call, 30);
    if (!wanted) return done();

    // payload = await response.json()
    call.at(33);
    Ref awaitable = call_method(response_, s_json_method);
    if (!awaitable) return unreadable_body(call);
    return Step::awaiting(std::move(awaitable));
  }

  Step resume(Call& call, PyObject* payload) override {
    if (payload == nullptr) return unreadable_body(call);
    payload_ = Ref::borrow(payload);
    call.bound_local();

    Ref matched = call_method(self_, s__matches_section_payload, section_.get(), payload);
    int wanted = matched ? truth(matched) : -1;
    if (wanted < 0) return fail(call, 36);
    if (!wanted) return done();

    Ref record = Ref::steal(PyDict_New());
    Ref url = record ? attr(response_, s_url) : Ref();
    if (!url || PyDict_SetItem(record.get(), s_url, url.get()) != 0) return fail(call, 38);
    Ref status = attr(response_, s_status);
    if (!status || PyDict_SetItem(record.get(), s_status, status.get()) != 0) return fail(call, 38);
    if (PyDict_SetItem(record.get(), s_payload, payload) != 0) return fail(call, 38);
    record_ = record;
    call.bound_local();

    Ref responses = attr(self_, s_responses);
    if (!responses || set_item(responses, section_, record) != 0) return fail(call, 38);
    return done();
  }

  bool show_locals(Borrowed locals) override {
    if (!parsed_url_ && urlparse_) {
      // Made once, so that the frame shows the same object each time.
      parsed_url_ = invoke(urlparse_, unparsed_url_.get());
      if (!parsed_url_) PyErr_Clear();  // then the frame shows none
      urlparse_.reset();
      unparsed_url_.reset();
    }
    return frame::show_local(locals, s_self, self_) &&
           frame::show_local(locals, s_response, response_) &&
           frame::show_local(locals, s_section, section_) &&
           frame::show_local(locals, s_url_keyword, url_keyword_) &&
           frame::show_local(locals, s_parsed_url, parsed_url_) &&
           frame::show_local(locals, s_payload, payload_) &&
           frame::show_local(locals, s_record, record_);
  }

  int traverse(visitproc visit, void* arg) override {
    Py_VISIT(self_.get());
    Py_VISIT(response_.get());
    Py_VISIT(section_.get());
    Py_VISIT(url_keyword_.get());
    Py_VISIT(parsed_url_.get());
    Py_VISIT(unparsed_url_.get());
    Py_VISIT(urlparse_.get());
    Py_VISIT(payload_.get());
    Py_VISIT(record_.get());
    return 0;
  }

  void clear() override {
    self_.reset();
    response_.reset();
    section_.reset();
    url_keyword_.reset();
    parsed_url_.reset();
    unparsed_url_.reset();
    urlparse_.reset();
    payload_.reset();
    record_.reset();
  }

 private:
  static Step done() { return Step::returning(Ref::borrow(Py_None)); }

  static Step fail(Call& call, int line) {
    call.at(line);
    return Step::error();
  }

  // except Exception: a body that cannot be fetched or parsed is ignored.
  static Step unreadable_body(Call& call) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return fail(call, 33);
    PyErr_Clear();
    return done();
  }

  Ref self_;
  Ref response_;
  Ref section_;
  Ref url_keyword_;
  // The locals bound as the body goes; until parsed_url is asked for, the
  // URL and urlparse that would make it, when the host test went without.
  Ref parsed_url_;
  Ref unparsed_url_;
  Ref urlparse_;
  Ref payload_;
  Ref record_;
};

PyObject* recorder_capture_json_response(Call& call, PyObject* const* args) {
  return frame::new_coroutine<Capture>(call, args);
}

// ---- SellerSpriteApiRecorder.get_payload ---------------------------------------

PyObject* recorder_get_payload(Call& call, PyObject* const* args) {
  Ref responses = attr(args[0], s_responses);
  Ref item = responses ? get(responses, args[1]) : Ref();
  int recorded = item ? is_true(item) : -1;
  if (recorded < 0) return call.fail(61);
  if (!recorded) Py_RETURN_NONE;

  Ref payload = get(item, s_payload);
  if (!payload) return call.fail(63);
  const int mapping = is_instance(payload, &PyDict_Type);
  if (mapping < 0) return call.fail(64);
  if (mapping) {
    call.at(65);  // returned if it is exactly a dict (result check)
    return payload.release();
  }
  Py_RETURN_NONE;
}

// ---- SellerSpriteApiRecorder.save_all ------------------------------------------

// `first, second = pair`, unpacked as the interpreter unpacks it: through
// the iterator, taking one item beyond the two to tell "too many".
bool unpack_pair(Borrowed pair, Ref& first, Ref& second) {
  PyObject* object = pair.get();
  if ((PyTuple_CheckExact(object) || PyList_CheckExact(object)) &&
      PySequence_Fast_GET_SIZE(object) == 2) {
    first = Ref::borrow(PySequence_Fast_ITEMS(object)[0]);
    second = Ref::borrow(PySequence_Fast_ITEMS(object)[1]);
    return true;
  }
  Ref iterator = Ref::steal(PyObject_GetIter(object));
  if (!iterator) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) &&
        PyType_GetSlot(Py_TYPE(object), Py_tp_iter) == nullptr && !PySequence_Check(object)) {
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(object)->tp_name);
    }
    return false;
  }
  Ref* targets[] = {&first, &second};
  for (int i = 0; i < 2; ++i) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    if (!item) {
      if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      }
      return false;
    }
    *targets[i] = std::move(item);
  }
  Ref extra = Ref::steal(PyIter_Next(iterator.get()));
  if (!extra) return !PyErr_Occurred();
  PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
  return false;
}

// f"{section}{suffix}"
Ref with_suffix(Borrowed section, Borrowed suffix) {
  Ref text = Ref::steal(PyObject_Format(section, s_empty));
  return text ? Ref::steal(PyUnicode_Concat(text.get(), suffix)) : Ref();
}

PyObject* recorder_save_all(Call& call, PyObject* const* args) {
  Borrowed self = args[0];
  Borrowed target_dir = args[1];

  if (!call_method_kw(target_dir, s_mkdir, {Py_True, Py_True}, kw_mkdir)) return call.fail(69);
  NestingAllowance nesting;

  Ref files = Ref::steal(PyDict_New());
  Ref responses = files ? attr(self, s_responses) : Ref();
  Ref items = responses ? call_method(responses, s_items) : Ref();
  Ref iterator = items ? Ref::steal(PyObject_GetIter(items.get())) : Ref();
  if (!iterator) return call.fail(71);

  while (Ref pair = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref section, record;
    if (!unpack_pair(pair, section, record)) return call.fail(71);

    Ref name = with_suffix(section, s_json_suffix);
    Ref path = name ? Ref::steal(PyNumber_TrueDivide(target_dir, name.get())) : Ref();
    if (!path) return call.fail(72);

    // path.write_text(json.dumps(record, ensure_ascii=False, indent=2), encoding="utf-8")
    SectionFile file;
    if (!file.prepare(path)) return call.fail(73);
    Ref json = frame::global(s_json);
    Ref dumps = json ? attr(json, s_dumps) : Ref();
    if (!dumps || !file.write(record, dumps, nesting)) return call.fail(73);

    // files[f"{section}_response"] = str(path): the value first.
    Ref shown = Ref::steal(PyObject_Str(path.get()));
    Ref key = shown ? with_suffix(section, s_response_suffix) : Ref();
    if (!key || PyObject_SetItem(files.get(), key.get(), shown.get()) != 0) return call.fail(74);
  }
  if (PyErr_Occurred()) return call.fail(71);
  return files.release();
}

// ---- the class and its functions ---------------------------------------------------

constexpr Param self_only[] = {{"self"}};
constexpr Param capture_params[] = {
    {"self"}, {"response"}, {"section", Check::Str, "str"}, {"url_keyword", Check::Str, "str"}};
constexpr Param matches_params[] = {
    {"self"}, {"section", Check::Str, "str"}, {"payload", Check::None, "Any"}};
constexpr Param get_payload_params[] = {{"self"}, {"section", Check::Str, "str"}};
constexpr Param save_all_params[] = {{"self"}, {"target_dir", Check::None, "Path"}};

// Local variables of the bodies, as `__code__` lists them after the parameters.
constexpr const char* capture_locals[] = {"parsed_url", "payload", "record"};
constexpr const char* matches_locals[] = {"data"};
constexpr const char* frequency_locals[] = {"item"};
constexpr const char* get_payload_locals[] = {"item", "payload"};
constexpr const char* save_all_locals[] = {"files", "section", "record", "path"};

// The generator expression of the frequency test.
constexpr frame::InnerCode frequency_genexpr{
    .name = "genexpr",
    .first_line = frequency_line,
    .locals = frequency_locals,
};

const FunctionSpec init_spec{
    .name = "__init__",
    .qualname = "SellerSpriteApiRecorder.__init__",
    .doc = nullptr,
    .first_line = 14,
    .params = self_only,
    .return_annotation = "None",
    .body = recorder_init,
};

const FunctionSpec capture_spec{
    .name = "capture_json_response",
    .qualname = "SellerSpriteApiRecorder.capture_json_response",
    .doc =
        "按 URL 关键词捕获 JSON 响应。\n\n"
        "        Args:\n"
        "            response: Playwright response 对象。\n"
        "            section: 响应所属业务分区，例如 frequency 或 keyword_mining。\n"
        "            url_keyword: URL 中用于匹配接口的关键词。\n"
        "        ",
    .first_line = 17,
    .params = capture_params,
    .locals = capture_locals,
    .kwonly = 2,
    .await_line = 33,
    .return_annotation = "None",
    .kind = frame::FunctionKind::Coroutine,
    .body = recorder_capture_json_response,
};

const FunctionSpec matches_spec{
    .name = "_matches_section_payload",
    .qualname = "SellerSpriteApiRecorder._matches_section_payload",
    .doc = "按响应结构识别目标接口，避免误收页面辅助接口。",
    .first_line = 40,
    .params = matches_params,
    .locals = matches_locals,
    .return_annotation = "bool",
    .body = recorder_matches_section_payload,
    .inner = &frequency_genexpr,
};

const FunctionSpec get_payload_spec{
    .name = "get_payload",
    .qualname = "SellerSpriteApiRecorder.get_payload",
    .doc = "读取指定分区的响应 payload。",
    .first_line = 59,
    .params = get_payload_params,
    .locals = get_payload_locals,
    .return_annotation = "dict[str, Any] | None",
    .result = frame::ResultCheck::DictOrNone,
    .body = recorder_get_payload,
};

const FunctionSpec save_all_spec{
    .name = "save_all",
    .qualname = "SellerSpriteApiRecorder.save_all",
    .doc = "将已捕获响应写入目录，返回文件索引。",
    .first_line = 67,
    .params = save_all_params,
    .locals = save_all_locals,
    .return_annotation = "dict[str, str]",
    .body = recorder_save_all,
};

constexpr const FunctionSpec* functions[] = {
    &init_spec, &capture_spec, &matches_spec, &get_payload_spec, &save_all_spec,
};

const char class_doc[] = "记录 Playwright 捕获到的 JSON 响应。";

// ---- the module body -------------------------------------------------------------------

int module_body(Borrowed) {
  if (!frame::import_and_bind(s_json)) return 3;
  if (!frame::import_name_and_bind(s_pathlib, s_Path)) return 4;
  if (!frame::import_name_and_bind(s_typing, s_Any)) return 5;
  if (!frame::import_name_and_bind(s_urllib_parse, s_urlparse)) return 6;
  if (!frame::define_class("SellerSpriteApiRecorder", class_doc, functions)) return 11;
  return 0;
}

frame::ModuleInfo module_info{
    .short_name = "tapedeck",
    .full_name = "ravelo.seller_sprite.scraping.tapedeck",
    .source_path = "ravelo/seller_sprite/scraping/tapedeck.py",
    .doc = "卖家精灵接口响应记录器。",
    .builtins = {},
    .functions = functions,
    .body = module_body,
};

}  // namespace tapedeck

PyMODINIT_FUNC PyInit_tapedeck() { return frame::init_module(tapedeck::module_info); }
