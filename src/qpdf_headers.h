// qpdf's headers as the PDF reader and its tests include them, with two adjustments that must
// come before them:
// - POINTERHOLDER_TRANSITION 4: the headers without qpdf's old PointerHolder type, which they
//   otherwise warn about;
// - no qpdf/JSON.hh, which clang does not compile as C++23 (a class nested in JSON keeps a
//   std::vector<JSON>, whose constexpr destructor clang instantiates while JSON is incomplete):
//   its include guard is taken and JSON only declared, enough for the functions that return one.
//   Nothing here uses qpdf's JSON.
#pragma once

#define POINTERHOLDER_TRANSITION 4
#define JSON_HH
class JSON;

#include <qpdf/Constants.h>

#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
