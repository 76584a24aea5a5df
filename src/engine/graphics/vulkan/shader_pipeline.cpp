// HLSL compiled at run time to SPIR-V and the graphics pipelines built from it, on the renderer's
// register bindings, for every part that draws with its own shaders.
#include <shaderc/shaderc.h>

#include "engine/graphics/vulkan/context.h"
#include "engine/log/log.h"
#include "engine/renderer/shader_compiler.h"

// Wraps SPIR-V in a shader module that the caller then owns and must destroy. `size` is in bytes
// while `pCode` points at 32-bit words, so `code` must be aligned to four bytes and `size` a
// multiple of four. Vulkan is done with the words when the call returns, which lets
// dx_compile_hlsl release its result straight afterwards.
VkShaderModule dx_create_shader_module(const void* code, u64 size) {
  VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  info.codeSize = size;
  info.pCode = static_cast<const u32*>(code);
  VkShaderModule module = VK_NULL_HANDLE;
  if (!dx_check(vkCreateShaderModule(dx.device, &info, nullptr, &module), "CreateShaderModule")) return VK_NULL_HANDLE;
  return module;
}

// Compiles one entry point of an HLSL source and returns its module, or VK_NULL_HANDLE on failure.
// `error` may be null; it is written only when the compilation itself fails, so a null module with
// `error` untouched means that creating the module failed.
VkShaderModule dx_compile_hlsl(std::string_view source, std::string_view file_name, bool pixel_stage,
                               const char* entry, std::string* error) {
  shaderc_compiler_t compiler = shaderc_compiler_initialize();
  shaderc_compile_options_t options = create_hlsl_compile_options();
  // shaderc takes the name as a zero-terminated string, which a string_view does not promise. The
  // source goes in with its length and needs no such copy.
  const std::string name(file_name);
  shaderc_compilation_result_t result =
      shaderc_compile_into_spv(compiler, source.data(), source.size(),
                               pixel_stage ? shaderc_fragment_shader : shaderc_vertex_shader, name.c_str(), entry, options);
  VkShaderModule module = VK_NULL_HANDLE;
  if (shaderc_result_get_compilation_status(result) == shaderc_compilation_status_success) {
    // The bytes belong to `result`, so the module has to be made before the release below. The
    // error text is likewise copied out first.
    module = dx_create_shader_module(shaderc_result_get_bytes(result), shaderc_result_get_length(result));
  } else if (error) {
    *error = shaderc_result_get_error_message(result);
  }
  shaderc_result_release(result);
  shaderc_compile_options_release(options);
  shaderc_compiler_release(compiler);
  return module;
}

// Builds a two-stage pipeline for dynamic rendering into one colour target. It hands back the raw
// VkResult and logs nothing, leaving that to callers such as dx_create_graphics_pipeline;
// `*pipeline` is null unless creation succeeds.
VkResult dx_create_pipeline_state(const Dx_Pipeline_Desc& desc, VkPipeline* pipeline) {
  VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                               {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = desc.vertex;
  stages[0].pName = desc.vertex_entry;
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = desc.pixel;
  stages[1].pName = desc.pixel_entry;
  VkPipelineVertexInputStateCreateInfo input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  input.vertexBindingDescriptionCount = 1;
  input.pVertexBindingDescriptions = &desc.binding;
  input.vertexAttributeDescriptionCount = desc.attribute_count;
  input.pVertexAttributeDescriptions = desc.attributes;
  VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  assembly.topology = desc.topology;
  VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // Only the counts are fixed here. The rectangles are dynamic state, so a command buffer must set
  // both viewport and scissor before it draws with this pipeline.
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  // With no culling, the winding order of the vertices does not matter.
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState blend_attachment{};
  if (desc.alpha_blend) {
    // Straight (or premultiplied) alpha over what is there; the target's alpha keeps the coverage.
    blend_attachment.blendEnable = VK_TRUE;
    // Straight colour 0.8 at alpha 0.25 over 0.4 gives 0.8 * 0.25 + 0.4 * 0.75 = 0.5. A
    // premultiplied source already holds 0.2, so its factor is one and the result is the same 0.5.
    blend_attachment.srcColorBlendFactor = desc.premultiplied_alpha ? VK_BLEND_FACTOR_ONE : VK_BLEND_FACTOR_SRC_ALPHA;
    blend_attachment.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend_attachment.colorBlendOp = VK_BLEND_OP_ADD;
    // Alpha is never scaled by itself: 0.25 over 0.5 gives 0.25 + 0.5 * 0.75 = 0.625.
    blend_attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend_attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend_attachment.alphaBlendOp = VK_BLEND_OP_ADD;
  }
  // Needed without blending too: a zero mask would write no channel at all.
  blend_attachment.colorWriteMask =
      VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend.attachmentCount = 1;
  blend.pAttachments = &blend_attachment;
  // Left zeroed, so depth and stencil tests are off and later draws cover earlier ones.
  VkPipelineDepthStencilStateCreateInfo depth{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  // The topology must stay last: a count of two below leaves it out, and `desc.topology` is then
  // final. With three, the draw code has to set it.
  const VkDynamicState dynamic_states[3] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                            VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY};
  VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamic.dynamicStateCount = desc.dynamic_topology ? 3 : 2;
  dynamic.pDynamicStates = dynamic_states;
  VkFormat target_format = desc.target_format;
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachmentFormats = &target_format;
  // The rendering info on the pNext chain stands in for a render pass, so the target bound at draw
  // time must have `target_format`.
  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &rendering};
  info.stageCount = 2;
  info.pStages = stages;
  info.pVertexInputState = &input;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pDepthStencilState = &depth;
  info.pColorBlendState = &blend;
  info.pDynamicState = &dynamic;
  info.layout = desc.layout;
  *pipeline = VK_NULL_HANDLE;
  return vkCreateGraphicsPipelines(dx.device, VK_NULL_HANDLE, 1, &info, nullptr, pipeline);
}

// The logging form of dx_create_pipeline_state: a failure is reported under `what` and comes back
// as VK_NULL_HANDLE.
VkPipeline dx_create_graphics_pipeline(const Dx_Pipeline_Desc& desc, std::string_view what) {
  VkPipeline pipeline = VK_NULL_HANDLE;
  if (!dx_check(dx_create_pipeline_state(desc, &pipeline), tprint("CreateGraphicsPipelineState(%)", what))) {
    return VK_NULL_HANDLE;
  }
  return pipeline;
}
